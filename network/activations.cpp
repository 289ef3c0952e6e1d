/*
 * Each activation layer gets a constructor that passes its parent a display name, and a forward
 * that hands the whole input to one Matrix method and returns that result unchanged.
 */
#include "network/activations.h"

#include "autodiff/Text.h"

namespace tessaly {

ReLU::ReLU() : ActivationLayer("ReLU()") {}
Matrix ReLU::forward(const Matrix& input) { return input.relu(); }

// The name shows alpha through formatFixed, while forward reads the stored field, not the text.
LeakyReLU::LeakyReLU(double alpha)
    : ActivationLayer("LeakyReLU(alpha=" + formatFixed(alpha) + ")"), alpha(alpha) {}
Matrix LeakyReLU::forward(const Matrix& input) { return input.leakyRelu(alpha); }

Sigmoid::Sigmoid() : ActivationLayer("Sigmoid()") {}
Matrix Sigmoid::forward(const Matrix& input) { return input.sigmoid(); }

Tanh::Tanh() : ActivationLayer("Tanh()") {}
Matrix Tanh::forward(const Matrix& input) { return input.tanh(); }

SiLU::SiLU() : ActivationLayer("SiLU()") {}
Matrix SiLU::forward(const Matrix& input) { return input.silu(); }

ELU::ELU(double alpha) : ActivationLayer("ELU(alpha=" + formatFixed(alpha) + ")"), alpha(alpha) {}
Matrix ELU::forward(const Matrix& input) { return input.elu(alpha); }

Softmax::Softmax() : ActivationLayer("Softmax()") {}
Matrix Softmax::forward(const Matrix& input) { return input.softmax(); }

}  // namespace tessaly
