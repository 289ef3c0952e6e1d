// Each loop has a plain form and an AVX2 form chosen at run time. Both make the same operations
// in the same order on every element, so they give the same bits: the wide form only does four
// columns at once, and the build forbids fused multiply-adds in either.
#include "package/native/compiled/kernels.h"

#include <immintrin.h>

namespace tessaly::additions::compiled {

namespace {

bool wide() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// ---- the plain forms ----------------------------------------------------------------------

void linearForwardPlain(const double* x, std::size_t xStride, std::size_t in, const double* W,
                        const double* b, std::size_t out, double* y, std::size_t first,
                        std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        double* row = y + i * out;
        const double* xi = x + i * xStride;
        for (std::size_t j = 0; j < out; ++j) row[j] = 0.0;
        for (std::size_t k = 0; k < in; ++k) {
            const double xik = xi[k];
            const double* w = W + k * out;
            for (std::size_t j = 0; j < out; ++j) row[j] = row[j] + xik * w[j];
        }
        for (std::size_t j = 0; j < out; ++j) row[j] = row[j] + b[j];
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

// ---- the AVX2 forms: blocks of rows x 4-column registers ----------------------------------

#define TESSALY_AVX2 __attribute__((target("avx2")))
// Unrolled early, a tile's accumulators live in registers; otherwise they go through memory at
// every step, which halves the speed.
#define TESSALY_UNROLLED _Pragma("GCC unroll 16")

// One row of y, columns [j, j + 4 * Width), rows i .. i + Rows - 1.
template <int Rows, int Width>
TESSALY_AVX2 void forwardBlock(const double* x, std::size_t xStride, std::size_t in,
                               const double* W, const double* b, std::size_t out, double* y,
                               std::size_t i, std::size_t j) {
    __m256d acc[Rows][Width];
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) acc[r][c] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < in; ++k) {
        __m256d w[Width];
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) w[c] = _mm256_loadu_pd(W + k * out + j + 4 * c);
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
            _mm256_storeu_pd(y + (i + r) * out + j + 4 * c,
                             _mm256_add_pd(acc[r][c], _mm256_loadu_pd(b + j + 4 * c)));
}

template <int Rows>
TESSALY_AVX2 void forwardRows(const double* x, std::size_t xStride, std::size_t in,
                              const double* W, const double* b, std::size_t out, double* y,
                              std::size_t i) {
    std::size_t j = 0;
    for (; j + 8 <= out; j += 8) forwardBlock<Rows, 2>(x, xStride, in, W, b, out, y, i, j);
    for (; j + 4 <= out; j += 4) forwardBlock<Rows, 1>(x, xStride, in, W, b, out, y, i, j);
    for (; j < out; ++j) {
        TESSALY_UNROLLED
        for (int r = 0; r < Rows; ++r) {
            const double* xi = x + (i + r) * xStride;
            double sum = 0.0;
            for (std::size_t k = 0; k < in; ++k) sum = sum + xi[k] * W[k * out + j];
            y[(i + r) * out + j] = sum + b[j];
        }
    }
}

TESSALY_AVX2 void linearForwardWide(const double* x, std::size_t xStride, std::size_t in,
                                    const double* W, const double* b, std::size_t out,
                                    double* y, std::size_t first, std::size_t last) {
    std::size_t i = first;
    for (; i + 6 <= last; i += 6) forwardRows<6>(x, xStride, in, W, b, out, y, i);
    for (; i < last; ++i) forwardRows<1>(x, xStride, in, W, b, out, y, i);
}

// dW rows k .. k + Rows - 1, columns [j, j + 4 * Width).
template <int Rows, int Width>
TESSALY_AVX2 void weightBlock(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                              std::size_t out, double* dW, std::size_t k, std::size_t j) {
    __m256d acc[Rows][Width];
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) acc[r][c] = _mm256_loadu_pd(dW + (k + r) * out + j + 4 * c);
    for (std::size_t i = rows; i-- > 0;) {
        for (std::size_t u = 0; u < useCount; ++u) {
            const double* g = uses[u].g + i * out + j;
            const double* xi = uses[u].x + i * uses[u].xStride + k;
            __m256d gv[Width];
            TESSALY_UNROLLED
            for (int c = 0; c < Width; ++c) gv[c] = _mm256_loadu_pd(g + 4 * c);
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
        for (int c = 0; c < Width; ++c) _mm256_storeu_pd(dW + (k + r) * out + j + 4 * c, acc[r][c]);
}

template <int Rows>
TESSALY_AVX2 void weightRows(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                             std::size_t out, double* dW, std::size_t k) {
    std::size_t j = 0;
    for (; j + 8 <= out; j += 8) weightBlock<Rows, 2>(uses, useCount, rows, out, dW, k, j);
    for (; j + 4 <= out; j += 4) weightBlock<Rows, 1>(uses, useCount, rows, out, dW, k, j);
    for (; j < out; ++j) {
        TESSALY_UNROLLED
        for (int r = 0; r < Rows; ++r) {
            double acc = dW[(k + r) * out + j];
            for (std::size_t i = rows; i-- > 0;)
                for (std::size_t u = 0; u < useCount; ++u)
                    acc = uses[u].x[i * uses[u].xStride + k + r] * uses[u].g[i * out + j] + acc;
            dW[(k + r) * out + j] = acc;
        }
    }
}

TESSALY_AVX2 void weightGradientWide(const WeightUse* uses, std::size_t useCount,
                                     std::size_t rows, std::size_t out, double* dW,
                                     std::size_t first, std::size_t last) {
    std::size_t k = first;
    for (; k + 6 <= last; k += 6) weightRows<6>(uses, useCount, rows, out, dW, k);
    for (; k < last; ++k) weightRows<1>(uses, useCount, rows, out, dW, k);
}

// dx rows i .. i + Rows - 1, columns [k, k + 4 * Width).
template <int Rows, int Width>
TESSALY_AVX2 void inputBlock(const double* g, std::size_t out, const double* WT, std::size_t in,
                             double* dx, std::size_t i, std::size_t k) {
    __m256d acc[Rows][Width];
    TESSALY_UNROLLED
    for (int r = 0; r < Rows; ++r)
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) acc[r][c] = _mm256_setzero_pd();
    for (std::size_t j = out; j-- > 0;) {
        __m256d w[Width];
        TESSALY_UNROLLED
        for (int c = 0; c < Width; ++c) w[c] = _mm256_loadu_pd(WT + j * in + k + 4 * c);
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
        for (int c = 0; c < Width; ++c) _mm256_storeu_pd(dx + (i + r) * in + k + 4 * c, acc[r][c]);
}

template <int Rows>
TESSALY_AVX2 void inputRows(const double* g, std::size_t out, const double* WT, std::size_t in,
                            double* dx, std::size_t i) {
    std::size_t k = 0;
    for (; k + 8 <= in; k += 8) inputBlock<Rows, 2>(g, out, WT, in, dx, i, k);
    for (; k + 4 <= in; k += 4) inputBlock<Rows, 1>(g, out, WT, in, dx, i, k);
    for (; k < in; ++k) {
        TESSALY_UNROLLED
        for (int r = 0; r < Rows; ++r) {
            double acc = 0.0;
            for (std::size_t j = out; j-- > 0;) acc = WT[j * in + k] * g[(i + r) * out + j] + acc;
            dx[(i + r) * in + k] = acc;
        }
    }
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
                   const double* b, std::size_t out, double* y, std::size_t first,
                   std::size_t last) {
    (wide() ? linearForwardWide : linearForwardPlain)(x, xStride, in, W, b, out, y, first, last);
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
