// numpy arrays in and out of matrices. The Python side (tessaly/_numpy.py) checks dtypes and
// shapes first, with its own messages; the checks here keep a direct caller safe.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "matrix/Matrix.h"
#include "package/native/bindings.h"
#include "package/native/arrays.h"
#include "package/native/typed.h"
#include "python/constructed.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

// Writes values (or gradients) into the nodes in place, as loading weights does: identity, flag
// and parents stay.
void writeField(Matrix& matrix, const Doubles& values, void (Var::*set)(double)) {
    std::size_t k = 0;
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t j = 0; j < matrix.cols(); ++j)
            (matrix.at(i, j).*set)(doubleAt(values.data(), k++));
}

// The shape is checked before anything is converted, and everything converted before anything
// is written.
void setField(Matrix& matrix, const py::object& given, void (Var::*set)(double)) {
    const py::array real = realArray(given, "values");
    if (real.ndim() != 2 || real.shape(0) != matrix.rows() || real.shape(1) != matrix.cols())
        throw py::value_error("values of shape (" + std::to_string(matrix.rows()) + ", " +
                              std::to_string(matrix.cols()) + ") expected");
    writeField(matrix, asDoubles(real), set);
}

Matrix fromArray(const ArrayLike& given, bool requiresGrad) {
    const py::array real = realArray(given, "values");
    if (real.ndim() != 2) throw py::value_error("expected a 2-D array");
    const std::int32_t rows = matrixExtent(real, 0);
    const std::int32_t cols = matrixExtent(real, 1);
    const Doubles values = asDoubles(real);
    Matrix matrix(rows, cols, requiresGrad);
    writeField(matrix, values, &Var::setVal);
    return matrix;
}

py::array_t<double> toArray(const Matrix& matrix, bool grad) {
    return entriesArray<double>(
        matrix, [grad](const Var& entry) { return grad ? entry.getGrad() : entry.getVal(); });
}

}  // namespace

void bindNumpyBridge(py::module_& m) {
    m.def("from_array", &fromArray, py::arg("values"), py::arg("requires_grad"));
    m.def("to_array", &toArray, py::arg("matrix"), py::arg("grad"));
    m.def("set_values", [](Matrix& matrix, const ArrayLike& values) {
        setField(matrix, values, &Var::setVal);
    }, py::arg("matrix"), py::arg("values"));
    m.def("set_grads", [](Matrix& matrix, const ArrayLike& values) {
        setField(matrix, values, &Var::setGrad);
    }, py::arg("matrix"), py::arg("values"));
}

}  // namespace tessaly::additions
