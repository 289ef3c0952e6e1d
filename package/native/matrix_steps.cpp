/*
 * Transposes, sums, entry-wise products and quotients, and row or column selection of matrices.
 * transpose and take build an Unfilled result and assign every entry from the source. The sums
 * fold Var additions in row-major order and call poll.step() once per entry. multiply and divide
 * leave the work and the shape checks to Matrix::combine. sumAlong and take check the axis before
 * reading anything, and take checks every index before it allocates.
 */
#include "package/native/matrix_steps.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "autodiff/Interrupt.h"

namespace tessaly::additions {

namespace {

// An Axis made from any other integer (Axis(7)) is refused, not taken as one of the two.
void requireAxis(Axis axis) {
    // Both enumerators are compared because a value cast from another integer would otherwise be
    // treated as Columns, since sumAlong tests only for Rows.
    if (axis != Axis::Rows && axis != Axis::Columns)
        throw std::invalid_argument("the axis must be Axis.ROWS or Axis.COLUMNS, not " +
                                    std::to_string(static_cast<int>(axis)));
}

// Indices come normalised from tessaly/_matrix_ops.py; a direct caller gets IndexError.
void requireIndices(const std::vector<std::int32_t>& indices, std::int32_t size) {
    // take later narrows the count to int32_t, so a list whose size would not fit is refused
    // before the per-index loop.
    if (indices.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("take: more indices than a Matrix has rows or columns");
    // An empty list passes, and take then returns a matrix with zero rows or columns.
    for (const std::int32_t index : indices)
        if (index < 0 || index >= size)
            throw std::out_of_range("take: index " + std::to_string(index) +
                                    " is out of range for size " + std::to_string(size));
}

}  // namespace

Matrix transpose(const Matrix& matrix) {
    // Every entry of the Unfilled result is assigned by the loop; for a 2 x 3 input, entry (1, 2)
    // lands at (2, 1) of the 3 x 2 result.
    Matrix result(matrix.cols(), matrix.rows(), Matrix::Unfilled{});
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t j = 0; j < matrix.cols(); ++j) result.at(j, i) = matrix.at(i, j);
    return result;
}

// The sums read a copy of their matrix, taken as they begin (see Matrix).
Var sumAll(const Matrix& given) {
    const Matrix matrix = given;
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

Matrix sumAlong(const Matrix& given, Axis axis) {
    requireAxis(axis);
    const Matrix matrix = given;
    const bool down = axis == Axis::Rows;
    // For a 3 x 4 matrix, Axis::Rows gives outer = 4, inner = 3 and a 1 x 4 result; Axis::Columns
    // gives outer = 3, inner = 4 and a 3 x 1 result.
    const std::int32_t outer = down ? matrix.cols() : matrix.rows();
    const std::int32_t inner = down ? matrix.rows() : matrix.cols();
    Matrix result(down ? 1 : matrix.rows(), down ? matrix.cols() : 1, Matrix::Unfilled{});
    InterruptPoll poll;
    for (std::int32_t o = 0; o < outer; ++o) {
        // Each output entry starts its own chain from a fresh non-tracking 0.0.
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
    return left.combine(right, "multiply", "*",
                        [](const Var& a, const Var& b) { return a.multiply(b); });
}

Matrix divide(const Matrix& left, const Matrix& right) {
    return left.combine(right, "divide", "/",
                        [](const Var& a, const Var& b) { return a.divide(b); });
}

Matrix take(const Matrix& matrix, const std::vector<std::int32_t>& indices, Axis axis) {
    requireAxis(axis);
    requireIndices(indices, axis == Axis::Rows ? matrix.rows() : matrix.cols());
    // This cast cannot overflow, because requireIndices has refused sizes above the int32_t
    // maximum.
    const auto count = static_cast<std::int32_t>(indices.size());
    if (axis == Axis::Rows) {
        Matrix result(count, matrix.cols(), Matrix::Unfilled{});
        for (std::int32_t r = 0; r < count; ++r)
            for (std::int32_t j = 0; j < matrix.cols(); ++j)
                result.at(r, j) = matrix.at(indices[static_cast<std::size_t>(r)], j);
        return result;
    }
    Matrix result(matrix.rows(), count, Matrix::Unfilled{});
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t c = 0; c < count; ++c)
            result.at(i, c) = matrix.at(i, indices[static_cast<std::size_t>(c)]);
    return result;
}

}  // namespace tessaly::additions
