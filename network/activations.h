/*
 * Declares parameter-free layers under one shared base: each subclass supplies a fixed display
 * name and overrides only forward, and the base supplies the empty gradient reset.
 */
#pragma once

#include "network/Layer.h"

namespace tessaly {

// Parameter-free layers, each one element-wise matrix function (softmax row-wise).
class TESSALY_API ActivationLayer : public Layer {
public:
    // There is nothing to reset, because these layers hold no gradients.
    void resetGrad() override {}

protected:
    // Protected, so only the subclasses below build one, each passing its own name.
    explicit ActivationLayer(std::string layer_name) : Layer(std::move(layer_name), false) {}
};

class TESSALY_API ReLU : public ActivationLayer {
public:
    ReLU();
    Matrix forward(const Matrix& input) override;
};

class TESSALY_API LeakyReLU : public ActivationLayer {
public:
    explicit LeakyReLU(double alpha);
    Matrix forward(const Matrix& input) override;
    // Public and read on each forward call; changing it later leaves the name as it was set at
    // construction.
    double alpha;
};

class TESSALY_API Sigmoid : public ActivationLayer {
public:
    Sigmoid();
    Matrix forward(const Matrix& input) override;
};

class TESSALY_API Tanh : public ActivationLayer {
public:
    Tanh();
    Matrix forward(const Matrix& input) override;
};

class TESSALY_API SiLU : public ActivationLayer {
public:
    SiLU();
    Matrix forward(const Matrix& input) override;
};

class TESSALY_API ELU : public ActivationLayer {
public:
    explicit ELU(double alpha);
    Matrix forward(const Matrix& input) override;
    double alpha;
};

class TESSALY_API Softmax : public ActivationLayer {
public:
    Softmax();
    Matrix forward(const Matrix& input) override;
};

}  // namespace tessaly
