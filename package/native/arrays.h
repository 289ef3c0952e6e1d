#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matrix/Matrix.h"

namespace tessaly::additions {

// The k-th double of a C-ordered float64 array. numpy hands over arrays at any byte offset
// (numpy.frombuffer over a file's bytes), so the read must not assume alignment.
inline double doubleAt(const void* data, std::size_t k) {
    double value;
    std::memcpy(&value, static_cast<const char*>(data) + k * sizeof(double), sizeof value);
    return value;
}

// A new (rows, cols) array of what `read` gives for each entry of the matrix.
template <typename T, typename Read>
pybind11::array_t<T> entriesArray(const Matrix& matrix, Read read) {
    pybind11::array_t<T> array({static_cast<pybind11::ssize_t>(matrix.rows()),
                                static_cast<pybind11::ssize_t>(matrix.cols())});
    T* out = array.mutable_data();
    for (std::int32_t i = 0; i < matrix.rows(); ++i)
        for (std::int32_t j = 0; j < matrix.cols(); ++j) *out++ = read(matrix.at(i, j));
    return array;
}

}  // namespace tessaly::additions
