#pragma once

#include <cstdint>
#include <string>

#include "network/Layer.h"

namespace tessaly {

// The fully-connected layer: forward(X) = matmul(X, W) + b, b broadcast to every row.
class TESSALY_API Linear : public Layer {
public:
    Linear(std::int32_t in_dim, std::int32_t out_dim, const std::string& init = "kaiming");

    Matrix forward(const Matrix& input) override;
    void resetGrad() override;

    Matrix W;  // in_dim x out_dim
    Matrix b;  // 1 x out_dim
};

}  // namespace tessaly
