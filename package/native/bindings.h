#pragma once

#include <pybind11/pybind11.h>

// Each file of tessaly._native binds its own functions.
namespace tessaly::additions {

void bindNumpyBridge(pybind11::module_& m);
void bindMatrixSteps(pybind11::module_& m);
void bindSeeding(pybind11::module_& m);
void bindState(pybind11::module_& m);
void bindLosses(pybind11::module_& m);
void bindOptim(pybind11::module_& m);
void bindCompiled(pybind11::module_& m);
void bindWeightsFile(pybind11::module_& m);

}  // namespace tessaly::additions
