// Value and local derivatives of every scalar operation, evaluated in the order the
// results are defined to be computed (the exact floating-point steps matter).
#include <cmath>

#include "autodiff/Var.h"
#include "autodiff/activation_rules.h"

namespace tessaly {

Var Var::add(const Var& other) const {
    return fromBinary(Op::Add, getVal() + other.getVal(), *this, 1.0, other, 1.0);
}

Var Var::add(double other) const { return fromUnary(Op::Add, other + getVal(), *this, 1.0); }

Var Var::subtract(const Var& other) const {
    return fromBinary(Op::Subtract, getVal() - other.getVal(), *this, 1.0, other, -1.0);
}

Var Var::subtract(double other) const {
    return fromUnary(Op::Subtract, getVal() - other, *this, 1.0);
}

Var Var::multiply(const Var& other) const {
    const double a = getVal(), b = other.getVal();
    return fromBinary(Op::Multiply, a * b, *this, b, other, a);
}

Var Var::multiply(double other) const {
    return fromUnary(Op::Multiply, other * getVal(), *this, other);
}

Var Var::divide(const Var& other) const {
    const double a = getVal(), b = other.getVal();
    return fromBinary(Op::Divide, a / b, *this, 1.0 / b, other, (-a) / (b * b));
}

Var Var::divide(double other) const {
    return fromUnary(Op::Divide, getVal() / other, *this, 1.0 / other);
}

// The constant operand of the reflected forms is a plain number: a constant node would never be
// recorded, so the result is the same as from the operation with both operands as Vars.
Var Var::subtractFrom(double other) const {
    return fromUnary(Op::Subtract, other - getVal(), *this, -1.0);
}

Var Var::divideInto(double other) const {
    const double b = getVal();
    return fromUnary(Op::Divide, other / b, *this, (-other) / (b * b));
}

// A product, as when -1.0 is a Var: a constant factor would let the compiler negate instead,
// which flips the sign of a NaN that the product keeps.
Var Var::negate() const {
    static volatile const double minusOne = -1.0;
    const double factor = minusOne;
    return fromUnary(Op::Multiply, getVal() * factor, *this, factor);
}

Var Var::pow(int power) const {
    const double x = getVal();
    // n - 1 in 64 bits: the smallest int has no 32-bit predecessor.
    const double lowered = static_cast<double>(static_cast<std::int64_t>(power) - 1);
    return fromUnary(Op::Pow, std::pow(x, static_cast<double>(power)), *this,
                     static_cast<double>(power) * std::pow(x, lowered));
}

Var Var::sin() const {
    const double x = getVal();
    return fromUnary(Op::Sin, std::sin(x), *this, std::cos(x));
}

Var Var::cos() const {
    const double x = getVal();
    return fromUnary(Op::Cos, std::cos(x), *this, -(std::sin(x)));
}

Var Var::tan() const {
    const double x = getVal();
    return fromUnary(Op::Tan, std::tan(x), *this, (1.0 / std::cos(x)) * (1.0 / std::cos(x)));
}

Var Var::sec() const {
    const double x = getVal();
    const double sec = 1.0 / std::cos(x);
    return fromUnary(Op::Sec, sec, *this, std::tan(x) * sec);
}

Var Var::csc() const {
    const double x = getVal();
    const double csc = 1.0 / std::sin(x);
    return fromUnary(Op::Csc, csc, *this, -csc * (1.0 / std::tan(x)));
}

Var Var::cot() const {
    const double x = getVal();
    return fromUnary(Op::Cot, 1.0 / std::tan(x), *this,
                     -((1.0 / std::sin(x)) * (1.0 / std::sin(x))));
}

Var Var::log() const {
    const double x = getVal();
    return fromUnary(Op::Log, std::log(x), *this, 1.0 / x);
}

Var Var::exp() const {
    const double x = getVal();
    return fromUnary(Op::Exp, std::exp(x), *this, std::exp(x));
}

Var Var::abs() const {
    const double x = getVal();
    const double slope = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    return fromUnary(Op::Abs, std::fabs(x), *this, slope);
}

Var Var::relu() const {
    const auto [value, slope] = activation_rules::relu(getVal());
    return fromUnary(Op::Relu, value, *this, slope);
}

Var Var::leakyRelu(double alpha) const {
    const auto [value, slope] = activation_rules::leakyRelu(getVal(), alpha);
    return fromUnary(Op::LeakyRelu, value, *this, slope);
}

Var Var::tanh() const {
    const auto [value, slope] = activation_rules::tanh(getVal());
    return fromUnary(Op::Tanh, value, *this, slope);
}

Var Var::sigmoid() const {
    const auto [value, slope] = activation_rules::sigmoid(getVal());
    return fromUnary(Op::Sigmoid, value, *this, slope);
}

Var Var::silu() const {
    const auto [value, slope] = activation_rules::silu(getVal());
    return fromUnary(Op::Silu, value, *this, slope);
}

Var Var::elu(double alpha) const {
    const auto [value, slope] = activation_rules::elu(getVal(), alpha);
    return fromUnary(Op::Elu, value, *this, slope);
}

}  // namespace tessaly
