#include "autodiff/Interrupt.h"
#include "python/bindings.h"

PYBIND11_MODULE(_tessaly, m) {
    m.doc() =
        "Tessaly is a fully implemented automatic differentiation engine with custom matrices, a "
        "full neural network architecture, and a training pipeline. It comes with Python bindings "
        "via PyBind11, enabling quick, easy network development in Python, backed by C++ for "
        "enhanced speed and performance.";
    // Long loops of the core raise KeyboardInterrupt (or whatever a signal handler raises)
    // when a signal is pending, instead of holding Ctrl-C until they end.
    tessaly::setInterruptCheck([] {
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    });
    // Classes come before every function that names them.
    tessaly::python::bindVar(m);
    tessaly::python::bindMatrix(m);
    tessaly::python::bindLayers(m);
    tessaly::python::bindOptimizers(m);
    tessaly::python::bindFunctions(m);
    tessaly::python::bindOperations(m);
}
