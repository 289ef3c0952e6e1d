#pragma once

// Doubles as their exact bit patterns, so that NaN payloads, infinities and signed zeros compare
// exactly. Shared by the weights-file tests and the weights-reader fuzzer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "matrix/Matrix.h"

namespace tessaly::test_support {

inline std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double fromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The values of every entry, row by row.
inline std::vector<std::uint64_t> valueBits(const Matrix& m) {
    std::vector<std::uint64_t> bits;
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) bits.push_back(bitsOf(m.at(i, j).getVal()));
    return bits;
}

}  // namespace tessaly::test_support
