#include "matrix/Matrix.h"

namespace tessaly {

#define TESSALY_FUNCTION(Tag, name, ...) \
    Matrix Matrix::name() const { return map([](const Var& x) { return x.name(); }); }
#define TESSALY_ACTIVATION(...) TESSALY_FUNCTION(__VA_ARGS__)
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, ...)                         \
    Matrix Matrix::name(double parameter) const {                                   \
        return map([parameter](const Var& x) { return x.name(parameter); });        \
    }
#include "autodiff/unary_operations.def"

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
