#include "python/bindings.h"

namespace py = pybind11;

namespace tessaly::python {

void bindOptimizers(py::module_& m) { (void)m; }

}  // namespace tessaly::python
