#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/Interrupt.h"
#include "autodiff/Var.h"

namespace tessaly {

// A rows x cols grid of shared Var handles. Copies share nodes; every operation returns a
// new matrix whose entries are new nodes recorded against the operands' entries.
// An operation that checks for interrupts reads its operands through copies taken when it
// begins (cheap: a copy shares the nodes), because code run at a check (a signal handler) may
// rewrite their entries: the result is made from what the operands held when it began.
class TESSALY_API Matrix {
public:
    Matrix(std::int32_t rows, std::int32_t cols, bool requires_grad = true);

    std::int32_t rows() const { return rows_; }
    std::int32_t cols() const { return cols_; }
    bool requiresGrad() const { return requires_grad_; }

    // Unchecked access to the handle stored at (i, j); its address is stable for the
    // matrix's whole life.
    Var& at(std::int32_t i, std::int32_t j) { return data_[index(i, j)]; }
    const Var& at(std::int32_t i, std::int32_t j) const { return data_[index(i, j)]; }

    void resetGradAndParents();
    void noGrad();
    Matrix detach() const;
    void randomInit();

    std::string getValsMatrix() const;
    std::string getGradsMatrix() const;
    std::string toString() const;

    Matrix add(const Matrix& other) const;
    Matrix subtract(const Matrix& other) const;
    Matrix add(double value) const;
    Matrix subtract(double value) const;
    Matrix multiply(double value) const;
    Matrix divide(double value) const;
    Matrix pow(int power) const;
    Matrix matmul(const Matrix& other) const;

    // Each element-wise operation of unary_operations.def, entry by entry.
#define TESSALY_FUNCTION(Tag, name, ...) Matrix name() const;
#define TESSALY_ACTIVATION(Tag, name, ...) Matrix name() const;
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, ...) Matrix name(double parameter) const;
#include "autodiff/unary_operations.def"
    Matrix softmax() const;

    // A result shell whose every slot the caller fills: no placeholder nodes are made.
    struct Unfilled {};
    Matrix(std::int32_t rows, std::int32_t cols, Unfilled);

    // Entry (i, j) is op(entry (i, j), the matching entry of `other`), built row by row. Only
    // `other` is broadcast: the same shape, 1 x 1, one row or one column. A mismatch is reported
    // as a failed `operation` with `symbol` between the shapes.
    template <typename Op>
    Matrix combine(const Matrix& other, const char* operation, const char* symbol, Op op) const;

private:
    std::size_t index(std::int32_t i, std::int32_t j) const {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols_) +
               static_cast<std::size_t>(j);
    }
    template <typename Op>
    Matrix map(Op op) const;
    std::string formatEntries(double (Var::*field)() const) const;
    // Refuses an operation whose nodes could never be alive at once in this machine's physical
    // memory, before it builds any (std::bad_alloc). A count in a double: it may exceed 64 bits.
    static void requireRoomForNodes(double nodes);
    bool anyTracks() const;
    static std::string shapeMismatch(const char* operation, const char* symbol, const Matrix& a,
                                     const Matrix& b);

    std::int32_t rows_;
    std::int32_t cols_;
    bool requires_grad_;
    std::vector<Var> data_;  // row-major
};

TESSALY_API Matrix matmul(const Matrix& a, const Matrix& b);

// Entry (i, j) of the result is op(entry (i, j)), built row by row.
template <typename Op>
Matrix Matrix::map(Op op) const {
    const Matrix operand = *this;
    Matrix result(rows_, cols_, Unfilled{});
    InterruptPoll poll;
    for (std::size_t k = 0; k < operand.data_.size(); ++k) {
        poll.step();
        result.data_[k] = op(operand.data_[k]);
    }
    return result;
}

template <typename Op>
Matrix Matrix::combine(const Matrix& other, const char* operation, const char* symbol,
                       Op op) const {
    const bool same = other.rows_ == rows_ && other.cols_ == cols_;
    const bool scalar = other.rows_ == 1 && other.cols_ == 1;
    const bool row = other.rows_ == 1 && other.cols_ == cols_;
    const bool column = other.cols_ == 1 && other.rows_ == rows_;
    if (!same && !scalar && !row && !column)
        throw std::runtime_error(shapeMismatch(operation, symbol, *this, other));
    const Matrix left = *this;
    const Matrix right = other;
    Matrix result(rows_, cols_, Unfilled{});
    InterruptPoll poll;
    for (std::int32_t i = 0; i < rows_; ++i) {
        for (std::int32_t j = 0; j < cols_; ++j) {
            poll.step();
            const Var& second = same ? right.at(i, j) : scalar ? right.at(0, 0)
                                                      : row    ? right.at(0, j)
                                                               : right.at(i, 0);
            result.at(i, j) = op(left.at(i, j), second);
        }
    }
    return result;
}

}  // namespace tessaly
