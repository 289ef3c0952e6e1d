#pragma once

#include <pybind11/pybind11.h>

#include "package/native/matrix_update.h"

namespace tessaly::additions {

// A MatrixUpdate as Python holds it: with the matrices and state arrays whose memory it steps,
// kept alive as long as it is.
struct BoundUpdate {
    MatrixUpdate update;
    pybind11::list held;
};

}  // namespace tessaly::additions
