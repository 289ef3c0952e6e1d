#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

// The losses' checks and their messages, on shapes and label values, so that the recorded losses
// and the package's compiled path refuse the same inputs with the same words.
namespace tessaly::loss_checks {

inline void requireSameShape(std::int32_t labelRows, std::int32_t labelCols,
                             std::int32_t predRows, std::int32_t predCols) {
    if (labelRows != predRows || labelCols != predCols) {
        throw std::runtime_error("Dimension mismatch when attempting to compute loss - labels: (" +
                                 std::to_string(labelRows) + ", " + std::to_string(labelCols) +
                                 ") preds: (" + std::to_string(predRows) + ", " +
                                 std::to_string(predCols) + ")");
    }
}

// Shared by both cross-entropy losses; secondName is how the second matrix is called.
inline void requireClassColumn(std::int32_t labelRows, std::int32_t labelCols,
                               std::int32_t secondRows, const char* secondName) {
    if (labelRows != secondRows) {
        throw std::runtime_error("Dimension mismatch in CrossEntropyLoss - labels rows: (" +
                                 std::to_string(labelRows) + ") " + secondName + " rows: (" +
                                 std::to_string(secondRows) + ")");
    }
    if (labelCols != 1) {
        throw std::runtime_error("CrossEntropyLoss expects labels shape (N, 1) with class indices");
    }
}

// The label of a row truncated toward zero. The bounds are tested on the double, before any
// conversion, so NaN, infinities and values beyond 32 bits fail like any other bad index.
inline std::int32_t classIndex(double label, std::int32_t row, std::int32_t classes) {
    const double k = std::trunc(label);
    if (!(k >= 0.0 && k < static_cast<double>(classes))) {
        throw std::runtime_error("CrossEntropyLoss class index out of range at row " +
                                 std::to_string(row));
    }
    return static_cast<std::int32_t>(k);
}

}  // namespace tessaly::loss_checks
