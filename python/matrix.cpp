/*
 * Exposes Matrix to Python: construction, indexing by row or by entry, the arithmetic operators
 * and each element-wise operation listed in unary_operations.def. Indexing goes through rowIndex
 * or entryIndex, which accept Python-style negative indices and raise out_of_range, seen in Python
 * as IndexError, for anything outside. Reads hand back the matrix's own nodes rather than copies.
 * Writes replace a slot's node, and a written plain number keeps the old node's tracking flag.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

// A negative index counts from the end of its axis; 64-bit so that k + n cannot overflow.
std::int64_t normalised(std::int32_t k, std::int32_t n) {
    // With n = 3, k = -1 gives 2 and k = -4 gives -1, which inRange then rejects; a nonnegative k
    // passes through unchanged, even when too large.
    return k < 0 ? std::int64_t{k} + n : std::int64_t{k};
}

bool inRange(std::int64_t k, std::int32_t n) { return k >= 0 && k < n; }

// Index -1 on a 4-row matrix names row 3; the error message reports the index as given, not
// normalised.
std::int32_t rowIndex(const Matrix& matrix, std::int32_t index) {
    const std::int64_t i = normalised(index, matrix.rows());
    if (!inRange(i, matrix.rows()))
        throw std::out_of_range("Matrix row index " + std::to_string(index) + " out of range");
    return static_cast<std::int32_t>(i);
}

// Checks in the documented order: tuple length, item conversion, then both bounds together.
std::pair<std::int32_t, std::int32_t> entryIndex(const Matrix& matrix, const py::tuple& index) {
    // A tuple with one item or with three is refused before any item is converted.
    if (index.size() != 2) throw std::runtime_error("Use M[i, j]");
    const auto row = index[0].cast<std::int32_t>();  // a float or an oversized int is a cast error
    const auto col = index[1].cast<std::int32_t>();
    // Both indices are normalised before either is checked, so one message covers a bad row, a bad
    // column or both, and it names the indices as the caller wrote them.
    const std::int64_t i = normalised(row, matrix.rows());
    const std::int64_t j = normalised(col, matrix.cols());
    if (!inRange(i, matrix.rows()) || !inRange(j, matrix.cols()))
        throw std::out_of_range("Matrix indices " + std::to_string(row) + " and " +
                                std::to_string(col) + " out of range");
    // Both values lie in [0, n), so narrowing them back to 32 bits loses nothing.
    return {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
}

// A number written into an entry becomes a fresh node that tracks exactly when the node it
// replaces did.
void writeNumber(Var& slot, double value) { slot = Var(value, slot.requiresGrad()); }

// Entries are assigned from self's, so the returned one-row matrix shares self's nodes rather than
// copying their values.
Matrix readRow(const Matrix& self, std::int32_t index) {
    const std::int32_t i = rowIndex(self, index);
    Matrix row(1, self.cols());
    for (std::int32_t j = 0; j < self.cols(); ++j) row.at(0, j) = self.at(i, j);
    return row;
}

// Not rolled back: items before a failing one stay written.
void writeRow(Matrix& self, std::int32_t index, const py::sequence& values) {
    const std::int32_t i = rowIndex(self, index);
    const std::size_t length = py::len(values);
    // The value must have exactly one item per column; nothing is written when it does not.
    if (length != static_cast<std::size_t>(self.cols()))
        throw std::runtime_error("Row size mismatch: " + std::to_string(length) +
                                 " is not equal to " + std::to_string(self.cols()));
    // Var items are taken before any entry changes: an item may be a view of this very row,
    // and M[0] = [M[0, 1], M[0, 0]] must swap the nodes, not copy one of them twice.
    std::vector<py::object> items(length);
    // A default-constructed Var has no node, which marks its item as a number to be converted
    // later.
    std::vector<Var> nodes(length);
    for (std::size_t j = 0; j < length; ++j) {
        items[j] = values[static_cast<py::ssize_t>(j)];
        // Other items are left as they are and converted with cast<double> only when written, so a
        // non-number fails there with a cast error.
        if (py::isinstance<Var>(items[j])) nodes[j] = items[j].cast<const Var&>();
    }
    for (std::int32_t j = 0; j < self.cols(); ++j) {
        const auto k = static_cast<std::size_t>(j);
        // A Var item puts its own node into the slot, with that node's tracking flag; a number
        // gets a fresh node through writeNumber.
        if (nodes[k].node())
            self.at(i, j) = nodes[k];
        else
            writeNumber(self.at(i, j), items[k].cast<double>());  // converting float cast
    }
}

// Returns a reference to the entry, which the binding exposes with reference_internal: the Python
// Var refers into the matrix and keeps the matrix alive.
Var& readEntry(Matrix& self, const py::tuple& index) {
    const auto [i, j] = entryIndex(self, index);
    return self.at(i, j);
}

// Only the value comes from the caller; whether the new node tracks is taken from the entry it
// replaces.
void writeEntryNumber(Matrix& self, const py::tuple& index, double value) {
    const auto [i, j] = entryIndex(self, index);
    writeNumber(self.at(i, j), value);
}

// The slot takes value's node itself, with value's own tracking flag, so the matrix and value then
// share one node.
void writeEntryVar(Matrix& self, const py::tuple& index, const Var& value) {
    const auto [i, j] = entryIndex(self, index);
    self.at(i, j) = value;
}

}  // namespace

// Integer indices reach readRow and writeRow first. A tuple index does not convert to an int, so
// it falls through to the entry overloads, where a float value matches writeEntryNumber and a Var
// value matches writeEntryVar.
void bindMatrix(py::module_& m) {
    py::class_<Matrix> matrix(m, "Matrix",
                              "\nA 2D Matrix of Var objects.\n\n"
                              "Matrices support all the same operations as Var objects and "
                              "accumulate gradients on all variables in the matrix.\n");
    // requires_grad defaults to true, so Matrix(2, 3) from Python tracks gradients unless told
    // otherwise.
    matrix.def(py::init<std::int32_t, std::int32_t, bool>(), py::arg("rows"), py::arg("cols"),
             py::arg("requires_grad") = true,
             "Create a 2D Matrix of size (rows x cols) filled with 0s and optional gradient "
             "tracking.")
        .def_property_readonly("rows", &Matrix::rows, "Number of rows in the current 2D matrix.")
        .def_property_readonly("cols", &Matrix::cols,
                               "Number of columns in the current 2D matrix.")
        // Overloads are tried in this order, so it is part of the interface.
        .def("__getitem__", &readRow, "Get a row from the Matrix.")
        .def("__setitem__", &writeRow, py::arg("index"), py::arg("value"),
             "Set a row in the Matrix.")
        .def("__getitem__", &readEntry, py::return_value_policy::reference_internal,
             "Get an item from the Matrix.")
        .def("__setitem__", &writeEntryNumber, py::arg("index"), py::arg("value"),
             "Set an item in the Matrix to a new double.")
        .def("__setitem__", &writeEntryVar, py::arg("index"), py::arg("value"),
             "Set an item from the Matrix to a new variable.")
        .def("resetGradAndParents", &Matrix::resetGradAndParents,
             "Set all gradients in the matrix to 0.0 and clear any parent node references.")
        .def("noGrad", &Matrix::noGrad,
             "Disable gradient tracking and detach all variables in the matrix.")
        .def("detach", &Matrix::detach,
             "Return a detached copy of this matrix with no gradient history.")
        .def("randomInit", &Matrix::randomInit,
             "Randomly initialize all variables in the matrix with small values.")
        .def("getValsMatrix", &Matrix::getValsMatrix, "Get all of the values in the matrix.")
        .def("getGradsMatrix", &Matrix::getGradsMatrix, "Get all of the gradients in the matrix.")
        .def("add", py::overload_cast<const Matrix&>(&Matrix::add, py::const_), py::arg("other"),
             "Add another matrix to the current matrix.")
        .def("__add__", py::overload_cast<const Matrix&>(&Matrix::add, py::const_),
             py::arg("other"), py::is_operator())
        .def("add", py::overload_cast<double>(&Matrix::add, py::const_), py::arg("other"),
             "Add a double to each variable in the current matrix.")
        .def("__add__", py::overload_cast<double>(&Matrix::add, py::const_), py::arg("other"),
             py::is_operator())
        .def("__radd__", py::overload_cast<double>(&Matrix::add, py::const_), py::arg("other"),
             py::is_operator())
        .def("subtract", py::overload_cast<const Matrix&>(&Matrix::subtract, py::const_),
             py::arg("other"), "Subtract another matrix from the current matrix.")
        .def("__sub__", py::overload_cast<const Matrix&>(&Matrix::subtract, py::const_),
             py::arg("other"), py::is_operator())
        .def("subtract", py::overload_cast<double>(&Matrix::subtract, py::const_),
             py::arg("other"), "Subtract a double from each variable in the current matrix.")
        .def("__sub__", py::overload_cast<double>(&Matrix::subtract, py::const_),
             py::arg("other"), py::is_operator())
        .def("multiply", &Matrix::multiply, py::arg("other"),
             "Multiply a double with each variable in the current matrix.")
        .def("__mul__", &Matrix::multiply, py::arg("other"), py::is_operator())
        .def("__rmul__", &Matrix::multiply, py::arg("other"), py::is_operator())
        .def("matmul", &Matrix::matmul, py::arg("other"),
             "Matrix multiply the current matrix with another matrix.")
        .def("__matmul__", &Matrix::matmul, py::arg("other"), py::is_operator())
        .def("divide", &Matrix::divide, py::arg("other"),
             "Divide a double from each variable in teh current matrix.")
        .def("__truediv__", &Matrix::divide, py::arg("other"), py::is_operator())
        .def("pow", &Matrix::pow, py::arg("power"),
             "Take the power of each variable in the current matrix to an integer.")
        .def("__pow__", &Matrix::pow, py::arg("power"), py::is_operator());
    // The element-wise operations, in the table's order; softmax, row-wise, is not one of them.
#define TESSALY_FUNCTION(Tag, name, summary, ...) \
    matrix.def(#name, &Matrix::name, summary " of each variable in the current matrix.");
// Each activation line of unary_operations.def becomes a method here; unlike the functions above,
// its docstring reads "to each value".
#define TESSALY_ACTIVATION(Tag, name, summary, ...) \
    matrix.def(#name, &Matrix::name, summary " to each value in the current matrix.");
// An activation with a parameter gets that parameter as a keyword argument, with the table's
// fallback as its default.
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, fallback, summary, ...) \
    matrix.def(#name, &Matrix::name, py::arg(#parameter) = fallback,          \
               summary " to each value in the current matrix.");
#include "autodiff/unary_operations.def"
    // Softmax is bound on its own after the table, and __repr__ shows the matrix through
    // Matrix::toString.
    matrix
        .def("softmax", &Matrix::softmax,
             "Apply the Softmax activation function to the current matrix.")
        .def("__repr__", &Matrix::toString);
}

}  // namespace tessaly::python
