#include <algorithm>
#include <stdexcept>

#include "matrix/Matrix.h"

namespace tessaly {

namespace {

std::string shapeMismatch(const char* operation, const char* symbol, const Matrix& a,
                          const Matrix& b) {
    return std::string("Dimension mismatch when attempting to ") + operation + " matrices - (" +
           std::to_string(a.rows()) + ", " + std::to_string(a.cols()) + ") " + symbol + " (" +
           std::to_string(b.rows()) + ", " + std::to_string(b.cols()) + ")";
}

}  // namespace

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

// Each entry is the left-leaning chain (((0 + p0) + p1) + ...) in the order of k, from a
// constant 0.0 that never becomes a parent.
Matrix Matrix::matmul(const Matrix& other) const {
    if (other.rows_ != cols_) throw std::runtime_error(shapeMismatch("matmul", "@", *this, other));
    // A recorded entry keeps its chain alive: a product and a sum for every k.
    const bool recorded = Var::isRecording() && (anyTracks() || other.anyTracks());
    const double nodesPerEntry = recorded ? std::max(1.0, 2.0 * cols_) : 1.0;
    requireRoomForNodes(static_cast<double>(rows_) * other.cols_ * nodesPerEntry);
    Matrix result(rows_, other.cols_, Unfilled{});
    InterruptPoll poll;
    const std::size_t stepsPerEntry = std::max<std::int32_t>(1, cols_);
    if (!Var::isRecording()) {
        // Every step would be a constant freed at once: the same sums in the same order on plain
        // doubles, bit for bit, and one node per entry.
        for (std::int32_t i = 0; i < rows_; ++i) {
            for (std::int32_t j = 0; j < other.cols_; ++j) {
                poll.step(stepsPerEntry);
                double sum = 0.0;
                for (std::int32_t k = 0; k < cols_; ++k)
                    sum = sum + at(i, k).getVal() * other.at(k, j).getVal();
                result.at(i, j) = Var(sum, false);
            }
        }
        return result;
    }
    for (std::int32_t i = 0; i < rows_; ++i) {
        for (std::int32_t j = 0; j < other.cols_; ++j) {
            poll.step(stepsPerEntry);
            Var sum(0.0, false);
            for (std::int32_t k = 0; k < cols_; ++k)
                sum = sum.add(at(i, k).multiply(other.at(k, j)));
            result.at(i, j) = std::move(sum);
        }
    }
    return result;
}

Matrix matmul(const Matrix& a, const Matrix& b) { return a.matmul(b); }

}  // namespace tessaly
