#pragma once

// Every optimizer: the base, gradient descent and SGD, and the adaptive ones.
#include "training/Optimizer.h"
#include "training/optimizers_adaptive.h"
#include "training/optimizers_gradient.h"
