#include <stdexcept>

#include "matrix/Matrix.h"

namespace tessaly {

std::string Matrix::shapeMismatch(const char* operation, const char* symbol, const Matrix& a,
                                  const Matrix& b) {
    return std::string("Dimension mismatch when attempting to ") + operation + " matrices - (" +
           std::to_string(a.rows()) + ", " + std::to_string(a.cols()) + ") " + symbol + " (" +
           std::to_string(b.rows()) + ", " + std::to_string(b.cols()) + ")";
}

// Only the right operand is broadcast: a full match, a 1 x 1, a row or a column.
template <typename Op>
Matrix Matrix::combine(const Matrix& other, Op op) const {
    const bool same = other.rows_ == rows_ && other.cols_ == cols_;
    const bool scalar = other.rows_ == 1 && other.cols_ == 1;
    const bool row = other.rows_ == 1 && other.cols_ == cols_;
    const bool column = other.cols_ == 1 && other.rows_ == rows_;
    if (!same && !scalar && !row && !column)
        throw std::runtime_error(shapeMismatch("add", "+", *this, other));
    Matrix result(rows_, cols_, Unfilled{});
    InterruptPoll poll;
    for (std::int32_t i = 0; i < rows_; ++i) {
        for (std::int32_t j = 0; j < cols_; ++j) {
            poll.step();
            const Var& right = same ? other.at(i, j) : scalar ? other.at(0, 0)
                                                     : row    ? other.at(0, j)
                                                              : other.at(i, 0);
            result.at(i, j) = op(at(i, j), right);
        }
    }
    return result;
}

Matrix Matrix::add(const Matrix& other) const {
    return combine(other, [](const Var& a, const Var& b) { return a.add(b); });
}

Matrix Matrix::subtract(const Matrix& other) const {
    return combine(other, [](const Var& a, const Var& b) { return a.subtract(b); });
}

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
