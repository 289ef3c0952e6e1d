#pragma once

#include "autodiff/Api.h"

namespace tessaly {

// A backward pass walks its graph through raw node pointers and works in lists kept with the
// thread, and it runs foreign code at its interrupt checks (Python's signal handlers). So while
// one runs, that code may neither start another pass on the same thread nor release history the
// pass is walking: both throw std::runtime_error before they change anything. Refusing is
// simpler and cheaper than making every pass re-entrant, and a handler has no use for either.
class TESSALY_API BackwardPassGuard {
public:
    BackwardPassGuard();  // throws while another pass runs on this thread
    ~BackwardPassGuard();
    BackwardPassGuard(const BackwardPassGuard&) = delete;
    BackwardPassGuard& operator=(const BackwardPassGuard&) = delete;
};

// Throws while a backward pass runs on this thread: for whatever would release recorded history.
TESSALY_API void refuseDuringBackwardPass();

}  // namespace tessaly
