#pragma once

#include <cmath>

// Each activation's value and local derivative at x, defined once: the Var operations record
// them on the graph, and the package's compiled loops compute with them, so both give the same
// bits. The expressions and their order are part of the results.
namespace tessaly::activation_rules {

struct ValueAndSlope {
    double value;
    double slope;
};

inline ValueAndSlope relu(double x) { return x > 0 ? ValueAndSlope{x, 1.0} : ValueAndSlope{0.0, 0.0}; }

inline ValueAndSlope leakyRelu(double x, double alpha) {
    return x > 0 ? ValueAndSlope{x, 1.0} : ValueAndSlope{x * alpha, alpha};
}

inline ValueAndSlope tanh(double x) {
    const double t = std::tanh(x);
    return {t, 1 - t * t};
}

inline double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline ValueAndSlope sigmoid(double x) {
    const double s = logistic(x);
    return {s, (1 - s) * s};
}

inline ValueAndSlope silu(double x) {
    const double s = logistic(x);
    return {s * x, (1 - s) * (x * s) + s};
}

inline ValueAndSlope elu(double x, double alpha) {
    if (x > 0) return {x, 1.0};
    return {(std::exp(x) - 1) * alpha, std::exp(x) * alpha};
}

}  // namespace tessaly::activation_rules
