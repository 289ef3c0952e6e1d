#include <pybind11/pybind11.h>

#include "package/native/bindings.h"
#include "package/native/losses.h"

namespace py = pybind11;

namespace tessaly::additions {

void bindLosses(py::module_& m) { (void)m; }

}  // namespace tessaly::additions
