#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matrix/Matrix.h"

namespace tessaly::additions {

using Doubles = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using Integers =
    pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Arrays from Python are converted by these rather than by the binding's argument casters, which
// report every failed conversion (running out of memory included) as "incompatible function
// arguments" and would take strings, complex numbers and fractions as numbers. Here numpy's own
// error propagates (MemoryError), and an array of anything else is refused by name (TypeError).

// `given` as an array of real numbers (booleans, integers, floats), not converted yet.
pybind11::array realArray(pybind11::handle given, const char* what);
// A real array as C-ordered float64: itself when it is one already.
Doubles asDoubles(const pybind11::array& real);
// `given` as C-ordered int64, only from integers: an unsigned value past the int64 range wraps to
// a negative one, which every caller refuses as an index.
Integers asIndices(pybind11::handle given, const char* what);
// An extent that must fit a Matrix's signed 32-bit rows or columns; otherwise ValueError naming
// the whole shape.
std::int32_t matrixExtent(const pybind11::array& array, pybind11::ssize_t axis);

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
