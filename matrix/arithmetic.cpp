/*
 * Matrix arithmetic with matrices and with plain numbers, built on two helpers. Matrix operands go
 * through combine, which takes the operation's name and symbol for its mismatch message. Scalar
 * and power forms go through map, which applies the matching Var operation to each entry. Each
 * result entry is made by that entry's own Var method.
 */
#include <stdexcept>

#include "matrix/Matrix.h"

namespace tessaly {

// Both shapes go into the message, so a 2x3 and a 4x5 under matmul give "Dimension mismatch when
// attempting to matmul matrices - (2, 3) @ (4, 5)".
std::string Matrix::shapeMismatch(const char* operation, const char* symbol, const Matrix& a,
                                  const Matrix& b) {
    return std::string("Dimension mismatch when attempting to ") + operation + " matrices - (" +
           std::to_string(a.rows()) + ", " + std::to_string(a.cols()) + ") " + symbol + " (" +
           std::to_string(b.rows()) + ", " + std::to_string(b.cols()) + ")";
}

Matrix Matrix::add(const Matrix& other) const {
    return combine(other, "add", "+", [](const Var& a, const Var& b) { return a.add(b); });
}

Matrix Matrix::subtract(const Matrix& other) const {
    // A mismatch is reported as for +, which subtraction shares its broadcast with.
    return combine(other, "add", "+",
                   [](const Var& a, const Var& b) { return a.subtract(b); });
}

// A plain number has no shape, so the scalar forms need no check.
Matrix Matrix::add(double value) const {
    return map([value](const Var& x) { return x.add(value); });
}

Matrix Matrix::subtract(double value) const {
    return map([value](const Var& x) { return x.subtract(value); });
}

Matrix Matrix::multiply(double value) const {
    return map([value](const Var& x) { return x.multiply(value); });
}

Matrix Matrix::divide(double value) const {
    return map([value](const Var& x) { return x.divide(value); });
}

Matrix Matrix::pow(int power) const {
    return map([power](const Var& x) { return x.pow(power); });
}

}  // namespace tessaly
