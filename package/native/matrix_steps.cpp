#include "package/native/matrix_steps.h"

#include <stdexcept>
#include <string>

#include "autodiff/Interrupt.h"

namespace tessaly::additions {

namespace {

std::string shape(const Matrix& m) {
    return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

// The broadcast rule of the contract's +: only the right operand is broadcast.
template <typename Op>
Matrix combine(const Matrix& left, const Matrix& right, const char* verb, const char* symbol,
               Op op) {
    const bool same = right.rows() == left.rows() && right.cols() == left.cols();
    const bool scalar = right.rows() == 1 && right.cols() == 1;
    const bool row = right.rows() == 1 && right.cols() == left.cols();
    const bool column = right.cols() == 1 && right.rows() == left.rows();
    if (!same && !scalar && !row && !column)
        throw std::runtime_error(std::string("Dimension mismatch when attempting to ") + verb +
                                    " matrices - " + shape(left) + " " + symbol + " " +
                                    shape(right));
    Matrix result(left.rows(), left.cols());
    InterruptPoll poll;
    for (std::int32_t i = 0; i < left.rows(); ++i) {
        for (std::int32_t j = 0; j < left.cols(); ++j) {
            poll.step();
            const Var& b = same ? right.at(i, j) : scalar ? right.at(0, 0)
                                                 : row    ? right.at(0, j)
                                                          : right.at(i, 0);
            result.at(i, j) = op(left.at(i, j), b);
        }
    }
    return result;
}

}  // namespace

Matrix transpose(const Matrix& matrix) {
    Matrix result(matrix.cols(), matrix.rows());
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t j = 0; j < matrix.cols(); ++j) result.at(j, i) = matrix.at(i, j);
    return result;
}

Var sumAll(const Matrix& matrix) {
    Var sum(0.0, false);
    InterruptPoll poll;
    for (std::int32_t i = 0; i < matrix.rows(); ++i) {
        for (std::int32_t j = 0; j < matrix.cols(); ++j) {
            poll.step();
            sum = sum.add(matrix.at(i, j));
        }
    }
    return sum;
}

Matrix sumAlong(const Matrix& matrix, Axis axis) {
    const bool down = axis == Axis::Rows;
    const std::int32_t outer = down ? matrix.cols() : matrix.rows();
    const std::int32_t inner = down ? matrix.rows() : matrix.cols();
    Matrix result(down ? 1 : matrix.rows(), down ? matrix.cols() : 1);
    InterruptPoll poll;
    for (std::int32_t o = 0; o < outer; ++o) {
        Var sum(0.0, false);
        for (std::int32_t k = 0; k < inner; ++k) {
            poll.step();
            sum = sum.add(down ? matrix.at(k, o) : matrix.at(o, k));
        }
        (down ? result.at(0, o) : result.at(o, 0)) = std::move(sum);
    }
    return result;
}

Matrix multiply(const Matrix& left, const Matrix& right) {
    return combine(left, right, "multiply", "*",
                   [](const Var& a, const Var& b) { return a.multiply(b); });
}

Matrix divide(const Matrix& left, const Matrix& right) {
    return combine(left, right, "divide", "/",
                   [](const Var& a, const Var& b) { return a.divide(b); });
}

Matrix take(const Matrix& matrix, const std::vector<std::int32_t>& indices, Axis axis) {
    const auto count = static_cast<std::int32_t>(indices.size());
    if (axis == Axis::Rows) {
        Matrix result(count, matrix.cols());
        for (std::int32_t r = 0; r < count; ++r)
            for (std::int32_t j = 0; j < matrix.cols(); ++j)
                result.at(r, j) = matrix.at(indices[static_cast<std::size_t>(r)], j);
        return result;
    }
    Matrix result(matrix.rows(), count);
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t c = 0; c < count; ++c)
            result.at(i, c) = matrix.at(i, indices[static_cast<std::size_t>(c)]);
    return result;
}

}  // namespace tessaly::additions
