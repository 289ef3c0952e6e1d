#pragma once

#include "autodiff/Var.h"

namespace tessaly::additions {

// Sets root's gradient to `seed`, then adds into every tracking node that root reaches the
// derivative of root's value with respect to it, times `seed`. A node passes its gradient on
// once every use of it within root's graph has been traversed: uses that root does not reach
// are ignored. Child counters are neither read nor changed, so it can run any number of times,
// before or after Var::backward(). Throws std::runtime_error if root does not track gradients.
void backwardFrom(const Var& root, double seed);

}  // namespace tessaly::additions
