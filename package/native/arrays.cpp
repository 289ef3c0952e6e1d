/*
 * Turns Python values into numpy arrays and checks them before the Matrix code uses them: dtypes
 * are refused by their kind letter, and a conversion is skipped when the input already has the
 * wanted layout.
 */
#include "package/native/arrays.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace tessaly::additions {

namespace {

py::array asArray(py::handle given) {
    if (py::isinstance<py::array>(given)) return py::reinterpret_borrow<py::array>(given);
    return py::module_::import("numpy").attr("asarray")(given);
}

// As Python writes the shape tuple.
std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis)
        text += (axis ? ", " : "") + std::to_string(array.shape(axis));
    // A one-axis shape gets Python's trailing comma: shape 3 gives "(3,)", while shape 3 by 4
    // gives "(3, 4)".
    return text + (array.ndim() == 1 ? ",)" : ")");
}

void requireKind(const py::array& array, const char* kinds, const char* what, const char* held) {
    // The kinds are numpy's one-letter dtype kinds; a missing letter raises TypeError naming the
    // actual dtype.
    if (std::strchr(kinds, array.dtype().kind()) == nullptr)
        throw py::type_error(std::string(what) + " must hold " + held + ", not " +
                             py::str(array.dtype()).cast<std::string>() + " values");
}

}  // namespace

py::array realArray(py::handle given, const char* what) {
    py::array array = asArray(given);
    requireKind(array, "biuf", what, "real numbers");
    return array;
}

Doubles asDoubles(const py::array& real) {
    // When the array is already C-ordered float64, the same array is returned without a copy.
    if (Doubles::check_(real)) return py::reinterpret_borrow<Doubles>(real);
    return py::reinterpret_borrow<Doubles>(
        py::module_::import("numpy").attr("ascontiguousarray")(real, py::dtype::of<double>()));
}

Integers asIndices(py::handle given, const char* what) {
    py::array array = asArray(given);
    requireKind(array, "iu", what, "integers");
    if (Integers::check_(array)) return py::reinterpret_borrow<Integers>(array);
    return py::reinterpret_borrow<Integers>(array.attr("astype")(
        py::dtype::of<std::int64_t>(), py::arg("order") = "C", py::arg("casting") = "unsafe"));
}

std::int32_t matrixExtent(const py::array& array, py::ssize_t axis) {
    const py::ssize_t extent = array.shape(axis);
    // Checked before narrowing, so an extent past INT32_MAX never wraps into a wrong Matrix size.
    if (extent > INT32_MAX)
        throw py::value_error("a Matrix has at most 2147483647 rows and columns; the array has "
                              "shape " + shapeText(array));
    return static_cast<std::int32_t>(extent);
}

}  // namespace tessaly::additions
