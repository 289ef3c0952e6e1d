/*
 * Exposes matrix multiplication and the five losses of the training code as module-level Python
 * functions. Each keeps its C++ parameter names as keyword names, so a caller can write
 * MSELoss(labels=..., preds=...).
 */
#include <pybind11/pybind11.h>

#include "matrix/Matrix.h"
#include "python/bindings.h"
#include "training/losses.h"

namespace py = pybind11;

namespace tessaly::python {

void bindFunctions(py::module_& m) {
    m.def("matmul", &tessaly::matmul, py::arg("A"), py::arg("B"),
          "Matrix multiply a matrix with another matrix.");
    m.def("MSELoss", &MSELoss, py::arg("labels"), py::arg("preds"),
          "Compute the Mean Squared Error (MSE) Loss given a matrix of labels and a matrix of "
          "predictions.");
    m.def("MAELoss", &MAELoss, py::arg("labels"), py::arg("preds"),
          "Compute the Mean Absolute Error (MAE) Loss given a matrix of labels and a matrix of "
          "predictions.");
    // The epsilon defaults differ per loss: 1e-07 for binary cross-entropy and 1e-09 for both
    // cross-entropy forms; a caller may pass its own.
    m.def("BCELoss", &BCELoss, py::arg("labels"), py::arg("preds"), py::arg("eps") = 1e-07,
          "Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels and a matrix of "
          "predictions.");
    m.def("CrossEntropyLoss", &CrossEntropyLoss, py::arg("labels"), py::arg("preds"),
          py::arg("eps") = 1e-09,
          "Compute the Cross Entropy Loss given a matrix of labels and a matrix of predictions.");
    // The logits variant takes raw scores under the keyword logits rather than preds.
    m.def("CrossEntropyLossWithLogits", &CrossEntropyLossWithLogits, py::arg("labels"),
          py::arg("logits"), py::arg("eps") = 1e-09,
          "Compute the Cross Entropy with Logits Loss given a matrix of labels and a matrix of "
          "logits.");
}

}  // namespace tessaly::python
