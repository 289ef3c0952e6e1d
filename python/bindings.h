#pragma once

#include <pybind11/pybind11.h>

#include "python/constructed.h"

namespace tessaly::python {

// One registration function per subsystem, called by the module in its fixed order.
void bindVar(pybind11::module_& m);
void useDirectVarPaths(pybind11::module_& m);  // after bindVar
void bindMatrix(pybind11::module_& m);
void bindLayers(pybind11::module_& m);        // the layer classes, then NeuralNetwork
void bindOptimizers(pybind11::module_& m);
void bindFunctions(pybind11::module_& m);     // matmul and the losses
void bindOperations(pybind11::module_& m);    // the `operations` submodule

}  // namespace tessaly::python
