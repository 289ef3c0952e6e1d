#include "network/Linear.h"

#include <cmath>
#include <random>

#include "matrix/Seeds.h"

namespace tessaly {

namespace {

// Glorot scales by fan-in plus fan-out; every other name, "kaiming" included, by fan-in (He).
double initSigma(const std::string& init, std::int32_t in_dim, std::int32_t out_dim) {
    const bool glorot = init == "xavier" || init == "glorot";
    const double fan = glorot ? static_cast<double>(in_dim) + static_cast<double>(out_dim)
                              : static_cast<double>(in_dim);
    return std::sqrt(2.0 / fan);
}

}  // namespace

Linear::Linear(std::int32_t in_dim, std::int32_t out_dim, const std::string& init)
    : Layer("Linear(" + std::to_string(in_dim) + ", " + std::to_string(out_dim) + ")", true),
      W(in_dim, out_dim, true),
      b(1, out_dim, true) {
    // One seed per layer, from the random device unless a seed source is installed; the
    // generator lives only for this construction.
    std::mt19937 generator(drawSeed());
    std::normal_distribution<double> normal(0.0, initSigma(init, in_dim, out_dim));
    for (std::int32_t i = 0; i < W.rows(); ++i)
        for (std::int32_t j = 0; j < W.cols(); ++j) W.at(i, j) = Var(normal(generator), true);
}

Matrix Linear::forward(const Matrix& input) { return matmul(input, W).add(b); }

void Linear::resetGrad() {
    W.resetGradAndParents();
    b.resetGradAndParents();
}

}  // namespace tessaly
