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

// The mathematical functions of unary_operations.def; activations are methods only.
const Elementary kElementary[] = {
#define TESSALY_FUNCTION(Tag, name, summary, ...)                                     \
    {#name, &Var::name, summary " of a variable.", &Matrix::name,                    \
     summary " of each variable in a matrix."},
#define TESSALY_ACTIVATION(...)
#define TESSALY_ACTIVATION_WITH(...)
#include "autodiff/unary_operations.def"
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
