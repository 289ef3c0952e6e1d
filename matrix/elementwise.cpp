#include "matrix/Matrix.h"

namespace tessaly {

Matrix Matrix::sin() const { return map([](const Var& x) { return x.sin(); }); }
Matrix Matrix::cos() const { return map([](const Var& x) { return x.cos(); }); }
Matrix Matrix::tan() const { return map([](const Var& x) { return x.tan(); }); }
Matrix Matrix::sec() const { return map([](const Var& x) { return x.sec(); }); }
Matrix Matrix::csc() const { return map([](const Var& x) { return x.csc(); }); }
Matrix Matrix::cot() const { return map([](const Var& x) { return x.cot(); }); }
Matrix Matrix::log() const { return map([](const Var& x) { return x.log(); }); }
Matrix Matrix::exp() const { return map([](const Var& x) { return x.exp(); }); }
Matrix Matrix::abs() const { return map([](const Var& x) { return x.abs(); }); }
Matrix Matrix::relu() const { return map([](const Var& x) { return x.relu(); }); }
Matrix Matrix::tanh() const { return map([](const Var& x) { return x.tanh(); }); }
Matrix Matrix::sigmoid() const { return map([](const Var& x) { return x.sigmoid(); }); }
Matrix Matrix::silu() const { return map([](const Var& x) { return x.silu(); }); }

Matrix Matrix::leakyRelu(double alpha) const {
    return map([alpha](const Var& x) { return x.leakyRelu(alpha); });
}

Matrix Matrix::elu(double alpha) const {
    return map([alpha](const Var& x) { return x.elu(alpha); });
}

// Row-wise, shifted by the row maximum (a plain number, so no gradient flows through it);
// every quotient shares the row's sum node, which carries the full softmax derivative.
Matrix Matrix::softmax() const {
    Matrix result(rows_, cols_, Unfilled{});
    if (cols_ <= 0) return result;  // rows without entries have no maximum to start from
    const Matrix x = *this;
    InterruptPoll poll;
    for (std::int32_t i = 0; i < rows_; ++i) {
        poll.step(cols_);
        double shift = x.at(i, 0).getVal();
        for (std::int32_t j = 1; j < cols_; ++j)
            if (x.at(i, j).getVal() > shift) shift = x.at(i, j).getVal();
        Var sum(0.0, false);
        for (std::int32_t j = 0; j < cols_; ++j) {
            result.at(i, j) = x.at(i, j).subtract(shift).exp();
            sum = sum.add(result.at(i, j));
        }
        for (std::int32_t j = 0; j < cols_; ++j) result.at(i, j) = result.at(i, j).divide(sum);
    }
    return result;
}

}  // namespace tessaly
