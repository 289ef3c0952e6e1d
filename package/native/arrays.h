#pragma once

#include <cstddef>
#include <cstring>

namespace tessaly::additions {

// The k-th double of a C-ordered float64 array. numpy hands over arrays at any byte offset
// (numpy.frombuffer over a file's bytes), so the read must not assume alignment.
inline double doubleAt(const void* data, std::size_t k) {
    double value;
    std::memcpy(&value, static_cast<const char*>(data) + k * sizeof(double), sizeof value);
    return value;
}

}  // namespace tessaly::additions
