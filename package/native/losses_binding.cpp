// Bindings of the package's losses; tessaly/_losses.py checks the arguments, turns targets into
// matrices or class indices and gives the functions their signatures and documentation.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "package/native/bindings.h"
#include "package/native/losses.h"
#include "python/constructed.h"

namespace py = pybind11;

namespace tessaly::additions {

void bindLosses(py::module_& m) {
    py::enum_<Reduction>(m, "Reduction")
        .value("MEAN", Reduction::Mean)
        .value("SUM", Reduction::Sum);
    m.def("mse_loss", &mseLoss, py::arg("pred"), py::arg("target"), py::arg("reduction"));
    m.def("l1_loss", &l1Loss, py::arg("pred"), py::arg("target"), py::arg("reduction"));
    m.def("binary_cross_entropy", &binaryCrossEntropy, py::arg("probs"), py::arg("target"),
          py::arg("reduction"));
    m.def("binary_cross_entropy_with_logits", &binaryCrossEntropyWithLogits, py::arg("logits"),
          py::arg("target"), py::arg("reduction"));
    m.def("cross_entropy", &crossEntropy, py::arg("logits"), py::arg("classes"),
          py::arg("reduction"));
}

}  // namespace tessaly::additions
