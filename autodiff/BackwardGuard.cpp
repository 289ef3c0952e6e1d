#include "autodiff/BackwardGuard.h"

#include <stdexcept>

namespace tessaly {

namespace {
// Initial-exec, as Var.cpp's recording flag: every reset of a training step reads it.
thread_local int passesRunning __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

BackwardPassGuard::BackwardPassGuard() {
    if (passesRunning != 0)
        throw std::runtime_error("a backward pass is already running on this thread");
    ++passesRunning;
}

BackwardPassGuard::~BackwardPassGuard() { --passesRunning; }

void refuseDuringBackwardPass() {
    if (passesRunning != 0) {
        throw std::runtime_error(
            "cannot clear gradients or history while a backward pass is running on this thread");
    }
}

}  // namespace tessaly
