// Bindings of the matrix steps; tessaly/_matrix_ops.py checks axes and indices and gives them
// their signatures and documentation.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "package/native/bindings.h"
#include "package/native/matrix_steps.h"
#include "python/constructed.h"

namespace py = pybind11;

namespace tessaly::additions {

void bindMatrixSteps(py::module_& m) {
    py::enum_<Axis>(m, "Axis").value("ROWS", Axis::Rows).value("COLUMNS", Axis::Columns);
    m.def("transpose", &transpose, py::arg("matrix"));
    m.def("sum_all", &sumAll, py::arg("matrix"));
    m.def("sum_along", &sumAlong, py::arg("matrix"), py::arg("axis"));
    m.def("multiply", &multiply, py::arg("left"), py::arg("right"));
    m.def("divide", &divide, py::arg("left"), py::arg("right"));
    m.def("take", &take, py::arg("matrix"), py::arg("indices"), py::arg("axis"));
}

}  // namespace tessaly::additions
