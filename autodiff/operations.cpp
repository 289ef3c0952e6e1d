// Value and local derivatives of every scalar operation, evaluated in the order the
// results are defined to be computed (the exact floating-point steps matter).
#include <cmath>

#include "autodiff/Var.h"

namespace tessaly {

Var Var::add(const Var& other) const {
    return fromBinary(getVal() + other.getVal(), *this, 1.0, other, 1.0);
}

Var Var::add(double other) const { return fromUnary(other + getVal(), *this, 1.0); }

Var Var::subtract(const Var& other) const {
    return fromBinary(getVal() - other.getVal(), *this, 1.0, other, -1.0);
}

Var Var::subtract(double other) const { return fromUnary(getVal() - other, *this, 1.0); }

Var Var::multiply(const Var& other) const {
    const double a = getVal(), b = other.getVal();
    return fromBinary(a * b, *this, b, other, a);
}

Var Var::multiply(double other) const { return fromUnary(other * getVal(), *this, other); }

Var Var::divide(const Var& other) const {
    const double a = getVal(), b = other.getVal();
    return fromBinary(a / b, *this, 1.0 / b, other, (-a) / (b * b));
}

Var Var::divide(double other) const { return fromUnary(getVal() / other, *this, 1.0 / other); }

Var Var::pow(int power) const {
    const double x = getVal();
    // n - 1 in 64 bits: the smallest int has no 32-bit predecessor.
    const double lowered = static_cast<double>(static_cast<std::int64_t>(power) - 1);
    return fromUnary(std::pow(x, static_cast<double>(power)), *this,
                     static_cast<double>(power) * std::pow(x, lowered));
}

Var Var::sin() const {
    const double x = getVal();
    return fromUnary(std::sin(x), *this, std::cos(x));
}

Var Var::cos() const {
    const double x = getVal();
    return fromUnary(std::cos(x), *this, -(std::sin(x)));
}

Var Var::tan() const {
    const double x = getVal();
    return fromUnary(std::tan(x), *this, (1.0 / std::cos(x)) * (1.0 / std::cos(x)));
}

Var Var::sec() const {
    const double x = getVal();
    const double sec = 1.0 / std::cos(x);
    return fromUnary(sec, *this, std::tan(x) * sec);
}

Var Var::csc() const {
    const double x = getVal();
    const double csc = 1.0 / std::sin(x);
    return fromUnary(csc, *this, -csc * (1.0 / std::tan(x)));
}

Var Var::cot() const {
    const double x = getVal();
    return fromUnary(1.0 / std::tan(x), *this, -((1.0 / std::sin(x)) * (1.0 / std::sin(x))));
}

Var Var::log() const {
    const double x = getVal();
    return fromUnary(std::log(x), *this, 1.0 / x);
}

Var Var::exp() const {
    const double x = getVal();
    return fromUnary(std::exp(x), *this, std::exp(x));
}

Var Var::abs() const {
    const double x = getVal();
    const double slope = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    return fromUnary(std::fabs(x), *this, slope);
}

Var Var::relu() const {
    const double x = getVal();
    return x > 0 ? fromUnary(x, *this, 1.0) : fromUnary(0.0, *this, 0.0);
}

Var Var::leakyRelu(double alpha) const {
    const double x = getVal();
    return x > 0 ? fromUnary(x, *this, 1.0) : fromUnary(x * alpha, *this, alpha);
}

Var Var::tanh() const {
    const double t = std::tanh(getVal());
    return fromUnary(t, *this, 1 - t * t);
}

namespace {
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }
}  // namespace

Var Var::sigmoid() const {
    const double s = logistic(getVal());
    return fromUnary(s, *this, (1 - s) * s);
}

Var Var::silu() const {
    const double x = getVal();
    const double s = logistic(x);
    return fromUnary(s * x, *this, (1 - s) * (x * s) + s);
}

Var Var::elu(double alpha) const {
    const double x = getVal();
    if (x > 0) return fromUnary(x, *this, 1.0);
    return fromUnary((std::exp(x) - 1) * alpha, *this, std::exp(x) * alpha);
}

}  // namespace tessaly
