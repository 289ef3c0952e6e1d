// Helpers shared by the C++ test files: matrices from rows of values, failure messages, backward
// passes and central differences.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/Var.h"
#include "matrix/Matrix.h"

// Not `testing`: inside namespace tessaly that name would hide GoogleTest's ::testing.
namespace tessaly::test_support {

using Rows = std::vector<std::vector<double>>;

// A matrix holding `rows`, each as long as the first.
inline Matrix matrixOf(const Rows& rows, bool requires_grad = true) {
    const auto r = static_cast<std::int32_t>(rows.size());
    const auto c = r == 0 ? 0 : static_cast<std::int32_t>(rows[0].size());
    Matrix m(r, c, requires_grad);
    for (std::int32_t i = 0; i < r; ++i)
        for (std::int32_t j = 0; j < c; ++j) m.at(i, j).setVal(rows[i][j]);
    return m;
}

// The text of the runtime_error `call` throws; a marker that cannot match when it throws none.
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Every entry added row by row into one Var; the untracked start records nothing.
inline Var sumOf(const Matrix& m) {
    Var total(0.0, false);
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) total = total.add(m.at(i, j));
    return total;
}

// Seeds `root` with gradient 1 and runs backward from it.
inline void backwardFrom(Var root) {
    root.setGrad(1.0);
    root.backward();
}

// Backward from the sum of every entry, so each entry receives d(sum)/d(entry).
inline void backwardFromSum(const Matrix& m) { backwardFrom(sumOf(m)); }

// The derivative of `f` at `x` estimated from f(x + h) and f(x - h).
inline double centralDifference(const std::function<double(double)>& f, double x,
                                double h = 1e-6) {
    const double up = f(x + h);
    const double down = f(x - h);
    return (up - down) / (2 * h);
}

}  // namespace tessaly::test_support
