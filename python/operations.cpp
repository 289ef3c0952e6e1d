#include <pybind11/pybind11.h>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

struct Elementary {
    const char* name;
    Var (Var::*onVar)() const;
    const char* varDoc;
    Matrix (Matrix::*onMatrix)() const;
    const char* matrixDoc;
};

const Elementary kElementary[] = {
    {"sin", &Var::sin, "Take the sine of a variable.", &Matrix::sin,
     "Take the sine of each variable in a matrix."},
    {"cos", &Var::cos, "Take the cosine of a variable.", &Matrix::cos,
     "Take the cosine of each variable in a matrix."},
    {"tan", &Var::tan, "Take the tangent of a variable.", &Matrix::tan,
     "Take the tangent of each variable in a matrix."},
    {"sec", &Var::sec, "Take the secant of a variable.", &Matrix::sec,
     "Take the secant of each variable in a matrix."},
    {"csc", &Var::csc, "Take the cosecant of a variable.", &Matrix::csc,
     "Take the cosecant of each variable in a matrix."},
    {"cot", &Var::cot, "Take the cotangent of a variable.", &Matrix::cot,
     "Take the cotangent of each variable in a matrix."},
    {"log", &Var::log, "Take the natural logarithm ln(x) of a variable.", &Matrix::log,
     "Take the natural logarithm ln(x) of each variable in a matrix."},
    {"exp", &Var::exp, "Get the exponential value exp(var) of a variable.", &Matrix::exp,
     "Get the exponential value exp(var) of each variable in a matrix."},
    {"abs", &Var::abs, "Take the absolute value |x| of a variable.", &Matrix::abs,
     "Take the absolute value |x| of each variable in a matrix."},
};

}  // namespace

void bindOperations(py::module_& m) {
    py::module_ ops = m.def_submodule("operations");
    // Arguments are taken by reference, not as the bound member's `self` pointer: a pointer
    // parameter of a free function would let None through as a null object.
    for (const Elementary& op : kElementary) {
        ops.def(
            op.name, [f = op.onVar](const Var& var) { return (var.*f)(); }, py::arg("var"),
            op.varDoc);
        ops.def(
            op.name, [f = op.onMatrix](const Matrix& matrix) { return (matrix.*f)(); },
            py::arg("matrix"), op.matrixDoc);
    }
}

}  // namespace tessaly::python
