// numpy arrays in and out of matrices. The Python side (tessaly/_numpy.py) checks dtypes and
// shapes and hands over C-ordered float64 arrays; here only the copying happens.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "matrix/Matrix.h"
#include "package/native/bindings.h"
#include "package/native/arrays.h"
#include "python/constructed.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::int32_t dimension(py::ssize_t extent) {
    if (extent > INT32_MAX)
        throw py::value_error("a Matrix has at most 2147483647 rows and columns, not " +
                              std::to_string(extent));
    return static_cast<std::int32_t>(extent);
}

// Writes values (or gradients) into the nodes in place, as loading weights does: identity, flag
// and parents stay.
void setField(Matrix& matrix, const Values& values, void (Var::*set)(double)) {
    if (values.ndim() != 2 || values.shape(0) != matrix.rows() || values.shape(1) != matrix.cols())
        throw py::value_error("values of shape (" + std::to_string(matrix.rows()) + ", " +
                              std::to_string(matrix.cols()) + ") expected");
    std::size_t k = 0;
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t j = 0; j < matrix.cols(); ++j)
            (matrix.at(i, j).*set)(doubleAt(values.data(), k++));
}

Matrix fromArray(const Values& values, bool requiresGrad) {
    if (values.ndim() != 2) throw py::value_error("expected a 2-D array");
    Matrix matrix(dimension(values.shape(0)), dimension(values.shape(1)), requiresGrad);
    setField(matrix, values, &Var::setVal);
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
    m.def("set_values", [](Matrix& matrix, const Values& values) {
        setField(matrix, values, &Var::setVal);
    }, py::arg("matrix"), py::arg("values"));
    m.def("set_grads", [](Matrix& matrix, const Values& values) {
        setField(matrix, values, &Var::setGrad);
    }, py::arg("matrix"), py::arg("values"));
}

}  // namespace tessaly::additions
