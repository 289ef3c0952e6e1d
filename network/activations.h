#pragma once

#include "network/Layer.h"

namespace tessaly {

// Parameter-free layers, each one element-wise matrix function (softmax row-wise).
class ActivationLayer : public Layer {
public:
    void resetGrad() override {}

protected:
    explicit ActivationLayer(std::string layer_name) : Layer(std::move(layer_name), false) {}
};

class ReLU : public ActivationLayer {
public:
    ReLU();
    Matrix forward(const Matrix& input) override;
};

class LeakyReLU : public ActivationLayer {
public:
    explicit LeakyReLU(double alpha);
    Matrix forward(const Matrix& input) override;
    double alpha;
};

class Sigmoid : public ActivationLayer {
public:
    Sigmoid();
    Matrix forward(const Matrix& input) override;
};

class Tanh : public ActivationLayer {
public:
    Tanh();
    Matrix forward(const Matrix& input) override;
};

class SiLU : public ActivationLayer {
public:
    SiLU();
    Matrix forward(const Matrix& input) override;
};

class ELU : public ActivationLayer {
public:
    explicit ELU(double alpha);
    Matrix forward(const Matrix& input) override;
    double alpha;
};

class Softmax : public ActivationLayer {
public:
    Softmax();
    Matrix forward(const Matrix& input) override;
};

}  // namespace tessaly
