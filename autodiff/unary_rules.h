#pragma once

#include <cmath>

// Each element-wise operation's value and local derivative at x, as unary_operations.def defines
// them: the Var operations record them on the graph, and the package's compiled loops compute
// with them, so both give the same bits.
namespace tessaly::unary_rules {

struct ValueAndSlope {
    double value;
    double slope;
};

inline double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

#define TESSALY_FUNCTION(Tag, name, summary, ...) \
    inline ValueAndSlope name(double x) { __VA_ARGS__ }
#define TESSALY_ACTIVATION(Tag, name, summary, ...) \
    inline ValueAndSlope name(double x) { __VA_ARGS__ }
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, fallback, summary, ...) \
    inline ValueAndSlope name(double x, double parameter) { __VA_ARGS__ }
#include "autodiff/unary_operations.def"

}  // namespace tessaly::unary_rules
