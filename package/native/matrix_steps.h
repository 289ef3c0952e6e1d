#pragma once

#include <cstdint>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"

// Matrix steps beyond the contract's operators. Results that compute something are new nodes
// made by the Var operations, so they record their graph like every other operation; results
// that only rearrange (transpose, selection) share the nodes, as a row read does.
namespace tessaly::additions {

enum class Axis { Rows = 0, Columns = 1 };

Matrix transpose(const Matrix& matrix);

// Left-leaning chains (((0 + a) + b) + ...) in row-major order, from a constant 0.0 that never
// becomes a parent, as a matmul entry is summed.
Var sumAll(const Matrix& matrix);
// Axis::Rows sums down each column (1 x cols); Axis::Columns along each row (rows x 1). Any
// other value of Axis raises std::invalid_argument, here and in take.
Matrix sumAlong(const Matrix& matrix, Axis axis);

// Entry-wise, broadcasting the right operand as the contract's + does (full, 1 x 1, row,
// column); the error names the operation.
Matrix multiply(const Matrix& left, const Matrix& right);
Matrix divide(const Matrix& left, const Matrix& right);

// The rows (Axis::Rows) or columns (Axis::Columns) at the given indices, counted from 0 (the
// caller normalises negative ones); std::out_of_range for any other.
Matrix take(const Matrix& matrix, const std::vector<std::int32_t>& indices, Axis axis);

}  // namespace tessaly::additions
