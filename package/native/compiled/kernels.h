#pragma once

#include <cstddef>

// The dense loops of the compiled path, each over a range of rows so that threads can share the
// work. Every sum keeps the order the recorded graph gives it: a product's entry adds k = 0, 1, ...
// to 0.0, as the product's chain does; a gradient adds its terms in the order the backward pass
// reaches them (the last row first, and within a row the last column first), each as
// derivative x gradient + what was there. No multiply and add are ever fused.
namespace tessaly::additions::compiled {

// y[i][j] = (sum over k of x[i][k] W[k][j]) + b[j] for rows [rowFirst, rowLast) and columns
// [columnFirst, columnLast). W is in x out.
void linearForward(const double* x, std::size_t xStride, std::size_t in, const double* W,
                   const double* b, std::size_t out, double* y, std::size_t rowFirst,
                   std::size_t rowLast, std::size_t columnFirst, std::size_t columnLast);

// One use of a weight matrix: the rows it multiplied (stride xStride) and the gradient that
// reached the products (rows x out).
struct WeightUse {
    const double* x;
    std::size_t xStride;
    const double* g;
};

// dW[k][j], for W rows [first, last), summed over rows i from the last to the first and, within a
// row, over `uses` in the order given, onto what dW holds (a leaf's gradient before the pass).
// dW is in x out.
void weightGradient(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                    std::size_t out, double* dW, std::size_t first, std::size_t last);

// db[j], summed as weightGradient sums, onto what db holds.
void biasGradient(const WeightUse* uses, std::size_t useCount, std::size_t rows,
                  std::size_t out, double* db);

// dx[i][k] = sum over j from the last column down of W[k][j] g[i][j], from 0.0, for rows
// [first, last). WT is W transposed (out x in).
void inputGradient(const double* g, std::size_t out, const double* WT, std::size_t in,
                   double* dx, std::size_t first, std::size_t last);

}  // namespace tessaly::additions::compiled
