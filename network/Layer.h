#pragma once

#include <string>

#include "matrix/Matrix.h"

namespace tessaly {

// One stage of a feed-forward network, shared between Python and every network listing it.
class TESSALY_API Layer {
public:
    virtual ~Layer() = default;
    virtual Matrix forward(const Matrix& input) = 0;
    virtual void resetGrad() = 0;

    std::string name;
    bool trainable = false;

protected:
    Layer(std::string layer_name, bool is_trainable)
        : name(std::move(layer_name)), trainable(is_trainable) {}
};

}  // namespace tessaly
