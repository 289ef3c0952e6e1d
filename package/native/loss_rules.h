#pragma once

#include <cmath>

// The scalar steps of the package's own losses, defined once: the recorded losses
// (losses.cpp) record these values and derivatives, and the compiled path computes with them.
namespace tessaly::additions::loss_rules {

// Where PyTorch floors the logarithms of its binary cross-entropy.
constexpr double kLogFloor = -100.0;

struct ValueAndSlope {
    double value;
    double slope;
};

// log(p), floored at -100 with a flat derivative, so p = 0 gives -100 and not -inf.
inline ValueAndSlope clampedLog(double p) {
    const double value = std::log(p);
    if (value < kLogFloor) return {kLogFloor, 0.0};
    return {value, 1.0 / p};
}

// log(1 - p) as log1p(-p), which keeps its digits for small p; floored as clampedLog is.
inline ValueAndSlope clampedLogOneMinus(double p) {
    const double value = std::log1p(-p);
    if (value < kLogFloor) return {kLogFloor, 0.0};
    return {value, -1.0 / (1.0 - p)};
}

// max(x, 0) - x y + log1p(exp(-|x|)) of a logit x and target y, its first part taken as
// x (1 - y) or -x y so that a target near 1 cancels nothing. Only exp(-|x|) is taken, so no
// logit overflows, and the slope sigmoid(x) - y is formed from the smaller sigmoid,
// sigmoid(-|x|), which keeps its digits: for x >= 0 it is (1 - y) - sigmoid(-x).
struct LogitTerm {
    double value;
    double slope;        // by the logit
    double targetSlope;  // by the target: -x
};

inline LogitTerm logitTerm(double x, double y) {
    const double e = std::exp(-std::fabs(x));
    const double smallSigmoid = e / (1.0 + e);
    const bool positive = x >= 0.0;
    const double value = (positive ? x * (1.0 - y) : -x * y) + std::log1p(e);
    const double slope = positive ? (1.0 - y) - smallSigmoid : smallSigmoid - y;
    return {value, slope, -x};
}

}  // namespace tessaly::additions::loss_rules
