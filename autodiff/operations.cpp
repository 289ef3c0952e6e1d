// Value and local derivatives of every scalar operation, evaluated in the order the
// results are defined to be computed (the exact floating-point steps matter).
#include <cmath>

#include "autodiff/Var.h"
#include "autodiff/unary_rules.h"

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

#define TESSALY_FUNCTION(Tag, name, ...)                       \
    Var Var::name() const {                                     \
        const auto [value, slope] = unary_rules::name(getVal()); \
        return fromUnary(Op::Tag, value, *this, slope);         \
    }
#define TESSALY_ACTIVATION(...) TESSALY_FUNCTION(__VA_ARGS__)
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, ...)                 \
    Var Var::name(double parameter) const {                                 \
        const auto [value, slope] = unary_rules::name(getVal(), parameter); \
        return fromUnary(Op::Tag, value, *this, slope);                     \
    }
#include "autodiff/unary_operations.def"

}  // namespace tessaly
