// Each loop has a plain form and an AVX2 form chosen at run time. Both make the same operations
// in the same order on every element, so they give the same bits: the wide form only does four
// columns at once, and the build forbids fused multiply-adds in either.
#include "package/native/compiled/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace tessaly::additions::compiled {

namespace {

bool wide() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// ---- the plain forms ----------------------------------------------------------------------

void linearForwardPlain(const double* x, std::size_t xStride, std::size_t in, const double* W,
                        std::size_t wStride, const double* b, double* y, std::size_t yStride,
                        std::size_t columns, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        double* row = y + i * yStride;
        const double* xi = x + i * xStride;
        for (std::size_t j = 0; j < columns; ++j) row[j] = 0.0;
        for (std::size_t k = 0; k < in; ++k) {
            const double xik = xi[k];
            const double* w = W + k * wStride;
            for (std::size_t j = 0; j < columns; ++j) row[j] = row[j] + xik * w[j];
        }
        for (std::size_t j = 0; j < columns; ++j) row[j] = row[j] + b[j];
    }
}

void weightGradientPlain(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                         std::size_t out, double* dW, std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
        double* acc = dW + k * out;
        for (std::size_t i = rows; i-- > 0;) {
            for (std::size_t u = 0; u < useCount; ++u) {
                const double xik = uses[u].x[i * uses[u].xStride + k];
                const double* g = uses[u].g + i * out;
                for (std::size_t j = 0; j < out; ++j) acc[j] = xik * g[j] + acc[j];
            }
        }
    }
}

void inputGradientPlain(const double* g, std::size_t out, const double* WT, std::size_t in,
                        double* dx, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        double* acc = dx + i * in;
        const double* gi = g + i * out;
        for (std::size_t k = 0; k < in; ++k) acc[k] = 0.0;
        for (std::size_t j = out; j-- > 0;) {
            const double gij = gi[j];
            const double* w = WT + j * in;
            for (std::size_t k = 0; k < in; ++k) acc[k] = w[k] * gij + acc[k];
        }
    }
}

// ---- the AVX2 forms: tiles of rows x 4-column registers ------------------------------------

#define TESSALY_AVX2 __attribute__((target("avx2")))
// Unrolled early, a tile's accumulators live in registers; otherwise they go through memory at
// every step, which halves the speed.
#define TESSALY_UNROLLED _Pragma("GCC unroll 16")

// The last columns of a row that fill only part of a register are read and written through a
// mask; the lanes past the end compute on zeros and are never stored.
struct Lanes {
    __m256i mask;

    // The first `count` lanes; all four for a count of 4 or more.
    TESSALY_AVX2 static Lanes first(std::size_t count) {
        return {_mm256_set_epi64x(count > 3 ? -1 : 0, count > 2 ? -1 : 0, count > 1 ? -1 : 0,
                                  count > 0 ? -1 : 0)};
    }
};

template <bool Partial>
TESSALY_AVX2 inline __m256d load(const double* from, const Lanes& lanes) {
    if constexpr (Partial) return _mm256_maskload_pd(from, lanes.mask);
    else return _mm256_loadu_pd(from);
}

template <bool Partial>
TESSALY_AVX2 inline void store(double* to, __m256d value, const Lanes& lanes) {
    if constexpr (Partial) _mm256_maskstore_pd(to, lanes.mask, value);
    else _mm256_storeu_pd(to, value);
}

// A panel of y: rows i .. i + Rows - 1, columns [j, j + 4 * Width) from W's columns packed
// side by side (panel, 4 * Width doubles per k) and b's (bias, at j).
template <int Rows, int Width, bool Partial>
TESSALY_AVX2 void forwardTile(const double* x, std::size_t xStride, std::size_t in,
                              const double* panel, const double* bias, double* y,
                              std::size_t yStride, std::size_t i, const Lanes& lanes) {
    __m256d acc[Rows][Width];
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) acc[r][c] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < in; ++k) {
        __m256d w[Width];
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) w[c] = _mm256_loadu_pd(panel + k * 4 * Width + 4 * c);
        TESSALY_UNROLLED
        for (int r = 0; r < Rows; ++r) {
            const __m256d v = _mm256_broadcast_sd(x + (i + r) * xStride + k);
            TESSALY_UNROLLED
            for (int c = 0; c < Width; ++c)
                acc[r][c] = _mm256_add_pd(acc[r][c], _mm256_mul_pd(v, w[c]));
        }
    }
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c)
            store<Partial>(y + (i + r) * yStride + 4 * c,
                           _mm256_add_pd(acc[r][c], load<Partial>(bias + 4 * c, lanes)), lanes);
}

// Columns [j, j + columns) of rows [first, last), columns <= 4 * Width: W's columns are packed
// side by side first (the lanes past them zero), so the tiles read them from one short run of
// memory, once for all the rows.
template <int Width, bool Partial>
TESSALY_AVX2 void forwardPanel(const double* x, std::size_t xStride, std::size_t in,
                               const double* W, std::size_t wStride, const double* b, double* y,
                               std::size_t yStride, std::size_t first, std::size_t last,
                               std::size_t j, std::size_t columns, std::vector<double>& panel) {
    constexpr std::size_t kLanes = 4 * Width;
    panel.assign(in * kLanes, 0.0);
    for (std::size_t k = 0; k < in; ++k)
        std::copy_n(W + k * wStride + j, columns, panel.data() + k * kLanes);
    const Lanes lanes = Lanes::first(columns);
    std::size_t i = first;
    for (; i + 6 <= last; i += 6)
        forwardTile<6, Width, Partial>(x, xStride, in, panel.data(), b + j, y + j, yStride, i,
                                       lanes);
    for (; i < last; ++i)
        forwardTile<1, Width, Partial>(x, xStride, in, panel.data(), b + j, y + j, yStride, i,
                                       lanes);
}

TESSALY_AVX2 void linearForwardWide(const double* x, std::size_t xStride, std::size_t in,
                                    const double* W, std::size_t wStride, const double* b,
                                    double* y, std::size_t yStride, std::size_t columns,
                                    std::size_t first, std::size_t last) {
    thread_local std::vector<double> panel;
    std::size_t j = 0;
    for (; j + 8 <= columns; j += 8)
        forwardPanel<2, false>(x, xStride, in, W, wStride, b, y, yStride, first, last, j, 8,
                               panel);
    for (; j + 4 <= columns; j += 4)
        forwardPanel<1, false>(x, xStride, in, W, wStride, b, y, yStride, first, last, j, 4,
                               panel);
    if (j < columns)
        forwardPanel<1, true>(x, xStride, in, W, wStride, b, y, yStride, first, last, j,
                              columns - j, panel);
}

// dW rows k .. k + Rows - 1, columns [j, j + 4 * Width), from each use's rows of x packed as
// Rows values per row (packed, one run per use).
template <int Rows, int Width, bool Partial = false>
TESSALY_AVX2 void weightTile(const WeightUse* uses, const double* packed, std::size_t useCount,
                             std::size_t rows, std::size_t out, double* dW, std::size_t k,
                             std::size_t j, const Lanes& lanes) {
    __m256d acc[Rows][Width];
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) acc[r][c] = load<Partial>(dW + (k + r) * out + j + 4 * c, lanes);
    for (std::size_t i = rows; i-- > 0;) {
        for (std::size_t u = 0; u < useCount; ++u) {
            const double* g = uses[u].g + i * out + j;
            const double* xi = packed + (u * rows + i) * Rows;
            __m256d gv[Width];
            TESSALY_UNROLLED
            for (int c = 0; c < Width; ++c) gv[c] = load<Partial>(g + 4 * c, lanes);
            TESSALY_UNROLLED
            for (int r = 0; r < Rows; ++r) {
                const __m256d v = _mm256_broadcast_sd(xi + r);
                TESSALY_UNROLLED
                for (int c = 0; c < Width; ++c)
                    acc[r][c] = _mm256_add_pd(_mm256_mul_pd(v, gv[c]), acc[r][c]);
            }
        }
    }
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) store<Partial>(dW + (k + r) * out + j + 4 * c, acc[r][c], lanes);
}

// W rows k .. k + Rows - 1: the columns of x they take are packed row by row first, so that
// every tile across the columns reads them from one short run of memory.
template <int Rows>
TESSALY_AVX2 void weightRows(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                             std::size_t out, double* dW, std::size_t k,
                             std::vector<double>& packed) {
    packed.resize(useCount * rows * Rows);
    for (std::size_t u = 0; u < useCount; ++u)
        for (std::size_t i = 0; i < rows; ++i)
            std::copy_n(uses[u].x + i * uses[u].xStride + k, Rows,
                        packed.data() + (u * rows + i) * Rows);
    const Lanes all = Lanes::first(4);
    std::size_t j = 0;
    for (; j + 8 <= out; j += 8)
        weightTile<Rows, 2>(uses, packed.data(), useCount, rows, out, dW, k, j, all);
    for (; j + 4 <= out; j += 4)
        weightTile<Rows, 1>(uses, packed.data(), useCount, rows, out, dW, k, j, all);
    if (j < out)
        weightTile<Rows, 1, true>(uses, packed.data(), useCount, rows, out, dW, k, j,
                                  Lanes::first(out - j));
}

TESSALY_AVX2 void weightGradientWide(const WeightUse* uses, std::size_t useCount,
                                     std::size_t rows, std::size_t out, double* dW,
                                     std::size_t first, std::size_t last) {
    thread_local std::vector<double> packed;
    std::size_t k = first;
    for (; k + 6 <= last; k += 6) weightRows<6>(uses, useCount, rows, out, dW, k, packed);
    for (; k < last; ++k) weightRows<1>(uses, useCount, rows, out, dW, k, packed);
}

// dx rows i .. i + Rows - 1, columns [k, k + 4 * Width).
template <int Rows, int Width, bool Partial = false>
TESSALY_AVX2 void inputTile(const double* g, std::size_t out, const double* WT, std::size_t in,
                            double* dx, std::size_t i, std::size_t k, const Lanes& lanes) {
    __m256d acc[Rows][Width];
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) acc[r][c] = _mm256_setzero_pd();
    for (std::size_t j = out; j-- > 0;) {
        __m256d w[Width];
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) w[c] = load<Partial>(WT + j * in + k + 4 * c, lanes);
        TESSALY_UNROLLED
        for (int r = 0; r < Rows; ++r) {
            const __m256d v = _mm256_broadcast_sd(g + (i + r) * out + j);
            TESSALY_UNROLLED
            for (int c = 0; c < Width; ++c)
                acc[r][c] = _mm256_add_pd(_mm256_mul_pd(w[c], v), acc[r][c]);
        }
    }
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) store<Partial>(dx + (i + r) * in + k + 4 * c, acc[r][c], lanes);
}

template <int Rows>
TESSALY_AVX2 void inputRows(const double* g, std::size_t out, const double* WT, std::size_t in,
                            double* dx, std::size_t i) {
    const Lanes all = Lanes::first(4);
    std::size_t k = 0;
    for (; k + 8 <= in; k += 8) inputTile<Rows, 2>(g, out, WT, in, dx, i, k, all);
    for (; k + 4 <= in; k += 4) inputTile<Rows, 1>(g, out, WT, in, dx, i, k, all);
    if (k < in) inputTile<Rows, 1, true>(g, out, WT, in, dx, i, k, Lanes::first(in - k));
}

TESSALY_AVX2 void inputGradientWide(const double* g, std::size_t out, const double* WT,
                                    std::size_t in, double* dx, std::size_t first,
                                    std::size_t last) {
    std::size_t i = first;
    for (; i + 6 <= last; i += 6) inputRows<6>(g, out, WT, in, dx, i);
    for (; i < last; ++i) inputRows<1>(g, out, WT, in, dx, i);
}

}  // namespace

void linearForward(const double* x, std::size_t xStride, std::size_t in, const double* W,
                   const double* b, std::size_t out, double* y, std::size_t rowFirst,
                   std::size_t rowLast, std::size_t columnFirst, std::size_t columnLast) {
    (wide() ? linearForwardWide : linearForwardPlain)(x, xStride, in, W + columnFirst, out,
                                                      b + columnFirst, y + columnFirst, out,
                                                      columnLast - columnFirst, rowFirst,
                                                      rowLast);
}

void weightGradient(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                    std::size_t out, double* dW, std::size_t first, std::size_t last) {
    (wide() ? weightGradientWide : weightGradientPlain)(uses, useCount, rows, out, dW, first,
                                                         last);
}

void biasGradient(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                  std::size_t out, double* db) {
    for (std::size_t i = rows; i-- > 0;)
        for (std::size_t u = 0; u < useCount; ++u)
            for (std::size_t j = 0; j < out; ++j) db[j] = uses[u].g[i * out + j] + db[j];
}

void inputGradient(const double* g, std::size_t out, const double* WT, std::size_t in,
                   double* dx, std::size_t first, std::size_t last) {
    (wide() ? inputGradientWide : inputGradientPlain)(g, out, WT, in, dx, first, last);
}

}  // namespace tessaly::additions::compiled
