// libFuzzer harness for the matrix engine: the input is a program of matrix constructions with
// arbitrary small shapes (negative ones included), entry and row accesses with arbitrary
// indices, arithmetic, matmul, element-wise functions, softmax, losses, layers and backward
// passes. Each step checks that it fails exactly when its operands say it must, with the
// documented exception type, and that arithmetic and matmul results hold the values their
// definitions give.
//
// Index normalisation and bounds checks live only in the Python binding (python/matrix.cpp);
// the core's Matrix::at() is unchecked. The rules below are the binding's, so every access the
// binding would allow is made here and AddressSanitizer sees it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/Matrix.h"
#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"
#include "training/losses.h"

namespace tessaly::fuzz {
namespace {

// Printing and then aborting turns every broken expectation into a crash that libFuzzer records,
// with the message on stderr saying which step failed.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "matrix_fuzz: %s\n", what.c_str());
    std::abort();
}

// Caps on the matrices and scalars a run holds. Once a pool is full, keep() overwrites its slots
// in turn, driven by next_, a single counter that both pools share.
constexpr std::size_t kMaxMatrices = 6;
constexpr std::size_t kMaxScalars = 6;

// A cursor over the fuzzer's input. Each decoder below turns the next one to nine bytes into a
// value of the kind a step needs.
class Program {
public:
    Program(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool done() const { return at_ >= size_; }
    // Past the end this yields 0 without moving, so a truncated program still decodes completely,
    // with zeros for the missing bytes.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Only the low bit counts, so any byte serves as a flag.
    bool flag() { return byte() & 1; }

    // -2 .. 6: empty, negative and small shapes alike.
    std::int32_t dimension() { return static_cast<std::int32_t>(byte() % 9) - 2; }

    // Mostly near the bounds of a small matrix, sometimes at the ends of the 32-bit range.
    std::int32_t index() {
        // Bytes 248..255 pick one of these eight, and every other byte maps to -10..10 through b %
        // 21 - 10. For example 25 gives 4 - 10 = -6, and 248 gives the smallest int.
        static constexpr std::int32_t kExtremes[] = {
            std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min() + 1,
            std::numeric_limits<std::int32_t>::max(), -std::numeric_limits<std::int32_t>::max(),
            1 << 30, -(1 << 30), 65536, -65536};
        const std::uint8_t b = byte();
        if (b >= 248) return kExtremes[b - 248];
        return static_cast<std::int32_t>(b % 21) - 10;
    }

    double number() {
        // Bytes 0..15 pick a special value. Bytes 16..23 read the next eight bytes as raw bits,
        // lowest byte first. Bytes 24..255 give (b - 140) / 8, from -14.5 at 24 up to 14.375 at
        // 255.
        static constexpr double kSpecial[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e300, -1e300, 5e-324,
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(), 3.0, 1e-9, 0.999999999, 709.0};
        const std::uint8_t b = byte();
        if (b < 16) return kSpecial[b];
        if (b < 24) {  // any bit pattern at all
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) bits |= std::uint64_t{byte()} << (8 * k);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        return (static_cast<int>(b) - 140) / 8.0;
    }

    // 255 and 254 give the ends of the int range, which reach Var::pow's 64-bit computation of
    // power - 1. Every other byte gives -4..4.
    int power() {
        const std::uint8_t b = byte();
        if (b == 255) return std::numeric_limits<int>::min();
        if (b == 254) return std::numeric_limits<int>::max();
        return static_cast<int>(b % 9) - 4;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The binding's rule: a negative index counts from the end; the result must lie in [0, n).
std::optional<std::int32_t> normalised(std::int32_t k, std::int32_t n) {
    // The sum is formed in 64 bits, so k + n cannot overflow even for the smallest int. With n =
    // 3, k = -1 gives 2, while k = -4 gives -1 and is refused. When n is 0, every k is refused.
    const std::int64_t v = k < 0 ? std::int64_t{k} + n : std::int64_t{k};
    if (v < 0 || v >= n) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// Any NaN matches any other NaN, whatever its sign or payload. Every other pair must match bit for
// bit, so 0.0 and -0.0 differ here, although == would call them equal.
bool sameValue(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

std::string shapeOf(const Matrix& m) {
    return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

// Runs `step`, which must throw an `Expected` exactly when `fails` is true and nothing else.
template <typename Expected, typename Step>
void expectOutcome(const char* name, bool fails, Step step) {
    // The handler for Expected comes first, so that type is judged against `fails`. Any other
    // std::exception aborts. Exceptions not derived from std::exception are not caught here.
    try {
        step();
    } catch (const Expected&) {
        if (!fails) fail(std::string(name) + ": threw although its operands are valid");
        return;
    } catch (const std::exception& e) {
        fail(std::string(name) + ": unexpected exception: " + e.what());
    }
    if (fails) fail(std::string(name) + ": did not throw");
}

// Rows must not be negative, and columns may be negative only when there are no rows. So (0, -2)
// passes, while (1, -2) and (-1, 0) fail. construct() and layer() expect std::length_error exactly
// for the shapes this refuses.
bool validShape(std::int32_t rows, std::int32_t cols) {
    return rows >= 0 && (rows == 0 || cols >= 0);
}

// Runs the program step by step. Results of earlier steps are kept in two small pools, so later
// steps combine, index, differentiate and release them.
class Machine {
public:
    explicit Machine(Program& program) : p_(program) {}

    // Every step first consumes its opcode byte, so the loop always moves forward and ends once
    // the input is used up.
    void run() {
        while (!p_.done()) step(p_.byte() % 14);
    }

private:
    // The 2 x 2 fallback means a step always has an operand, even before anything has been
    // constructed.
    Matrix& pick() {
        if (matrices_.empty()) keep(Matrix(2, 2));
        return matrices_[p_.byte() % matrices_.size()];
    }

    void keep(Matrix m) {
        if (matrices_.size() < kMaxMatrices)
            matrices_.push_back(std::move(m));
        else
            matrices_[next_++ % kMaxMatrices] = std::move(m);
    }

    void keep(Var v) {
        if (scalars_.size() < kMaxScalars)
            scalars_.push_back(std::move(v));
        else
            scalars_[next_++ % kMaxScalars] = std::move(v);
    }

    // Consumes one number per entry, in row-major order. A shape with no rows or no columns
    // consumes nothing.
    void fill(Matrix& m) {
        for (std::int32_t i = 0; i < m.rows(); ++i)
            for (std::int32_t j = 0; j < m.cols(); ++j) m.at(i, j).setVal(p_.number());
    }

    void expectShape(const Matrix& m, std::int32_t rows, std::int32_t cols, const char* name) {
        if (m.rows() != rows || m.cols() != cols)
            fail(std::string(name) + ": result has shape " + shapeOf(m));
    }

    // Only 13 reaches the default case, because run() passes op modulo 14.
    void step(int op) {
        switch (op) {
            case 0: return construct();
            case 1: return readEntry();
            case 2: return writeEntry();
            case 3: return readRow();
            case 4: return combine();
            case 5: return withNumber();
            case 6: return product();
            case 7: return elementwise();
            case 8: return loss();
            case 9: return backward();
            case 10: return maintain();
            case 11: return layer();
            case 12: return release();
            default: return fill(pick());
        }
    }

    // After the shape check, each entry must start as 0.0 and carry the requested tracking flag,
    // and only then is the matrix filled and kept.
    void construct() {
        const std::int32_t rows = p_.dimension(), cols = p_.dimension();
        const bool tracks = p_.flag();
        expectOutcome<std::length_error>("Matrix(rows, cols)", !validShape(rows, cols), [&] {
            Matrix m(rows, cols, tracks);
            expectShape(m, rows, cols, "Matrix(rows, cols)");
            for (std::int32_t i = 0; i < rows; ++i)
                for (std::int32_t j = 0; j < cols; ++j)
                    if (m.at(i, j).getVal() != 0.0 || m.at(i, j).requiresGrad() != tracks)
                        fail("Matrix(rows, cols): an entry is not a fresh zero");
            fill(m);
            keep(std::move(m));
        });
    }

    // Both indices follow the binding's rule. An access the binding would refuse is skipped
    // instead of made.
    void readEntry() {
        Matrix& m = pick();
        const auto i = normalised(p_.index(), m.rows());
        const auto j = normalised(p_.index(), m.cols());
        if (i && j) keep(m.at(*i, *j));
    }

    void writeEntry() {
        Matrix& m = pick();
        const auto i = normalised(p_.index(), m.rows());
        const auto j = normalised(p_.index(), m.cols());
        if (!i || !j) return;
        // The flag is always consumed, but the index byte only when scalars exist. The entry gets
        // either an existing scalar or a fresh value with the entry's own tracking flag.
        if (p_.flag() && !scalars_.empty())
            m.at(*i, *j) = scalars_[p_.byte() % scalars_.size()];
        else
            m.at(*i, *j) = Var(p_.number(), m.at(*i, *j).requiresGrad());
    }

    // Builds a 1 x cols matrix out of the entries of row i.
    void readRow() {
        Matrix& m = pick();
        const auto i = normalised(p_.index(), m.rows());
        if (!i) return;
        Matrix row(1, m.cols());
        for (std::int32_t j = 0; j < m.cols(); ++j) row.at(0, j) = m.at(*i, j);
        keep(std::move(row));
    }

    // Only the right operand broadcasts: the same shape, 1 x 1, one row or one column.
    void combine() {
        // The operands are held as local Matrix objects rather than references. A push_back in
        // keep() may reallocate matrices_, which would leave references into it dangling.
        const Matrix a = pick(), b = pick();
        const bool subtract = p_.flag();
        // With a being 3 x 4, the right operand fits as 3 x 4, 1 x 1, 1 x 4 or 3 x 1, and is
        // refused as 4 x 3.
        const bool same = a.rows() == b.rows() && a.cols() == b.cols();
        const bool fits = same || (b.rows() == 1 && b.cols() == 1) ||
                          (b.rows() == 1 && b.cols() == a.cols()) ||
                          (b.cols() == 1 && b.rows() == a.rows());
        expectOutcome<std::runtime_error>("add/subtract", !fits, [&] {
            const Matrix r = subtract ? a.subtract(b) : a.add(b);
            expectShape(r, a.rows(), a.cols(), "add/subtract");
            for (std::int32_t i = 0; i < a.rows(); ++i) {
                for (std::int32_t j = 0; j < a.cols(); ++j) {
                    const double x = a.at(i, j).getVal();
                    // A broadcast operand is read at row 0 when it has one row, and at column 0
                    // when it has one column.
                    const double y = b.at(b.rows() == 1 ? 0 : i, b.cols() == 1 ? 0 : j).getVal();
                    if (!sameValue(r.at(i, j).getVal(), subtract ? x - y : x + y))
                        fail("add/subtract: wrong value at " + std::to_string(i) + ", " +
                             std::to_string(j));
                }
            }
            keep(r);
        });
    }

    void withNumber() {
        const Matrix& a = pick();
        // The kind, the number and the power are all consumed whatever the kind, so the layout of
        // later bytes does not depend on it.
        const int kind = p_.byte() % 5;
        const double v = p_.number();
        const int power = p_.power();
        Matrix r = kind == 0 ? a.add(v) : kind == 1 ? a.subtract(v) : kind == 2 ? a.multiply(v)
                 : kind == 3 ? a.divide(v) : a.pow(power);
        expectShape(r, a.rows(), a.cols(), "matrix and number");
        for (std::int32_t i = 0; i < a.rows(); ++i) {
            for (std::int32_t j = 0; j < a.cols(); ++j) {
                const double x = a.at(i, j).getVal();
                // Each expected value follows the operand order of Var's operations, for example v
                // + x for add and v * x for multiply.
                const double want = kind == 0 ? v + x : kind == 1 ? x - v : kind == 2 ? v * x
                                  : kind == 3 ? x / v : std::pow(x, static_cast<double>(power));
                if (!sameValue(r.at(i, j).getVal(), want)) fail("matrix and number: wrong value");
            }
        }
        keep(std::move(r));
    }

    // Each entry is ((0 + a(i,0) b(0,j)) + a(i,1) b(1,j)) + ..., in the order of k.
    void product() {
        const Matrix a = pick(), b = pick();
        // The only valid-looking product with an impossible result is (r, 0) @ (0, -c) with r > 0.
        // A stored b can have negative columns only when it has no rows, which in turn forces
        // a.cols() to be 0. For example, (2, 0) @ (0, -1) asks for a (2, -1) result.
        if (a.cols() == b.rows() && !validShape(a.rows(), b.cols())) {
            // (r, 0) @ (0, -c): a zero-row matrix may carry negative columns, but a result
            // with rows cannot, and the container refuses it like any negative shape.
            expectOutcome<std::length_error>("matmul", true, [&] { matmul(a, b); });
            return;
        }
        expectOutcome<std::runtime_error>("matmul", a.cols() != b.rows(), [&] {
            const Matrix r = matmul(a, b);
            expectShape(r, a.rows(), b.cols(), "matmul");
            for (std::int32_t i = 0; i < a.rows(); ++i) {
                for (std::int32_t j = 0; j < b.cols(); ++j) {
                    double sum = 0.0;
                    for (std::int32_t k = 0; k < a.cols(); ++k)
                        sum = sum + a.at(i, k).getVal() * b.at(k, j).getVal();
                    if (!sameValue(r.at(i, j).getVal(), sum)) fail("matmul: wrong value");
                }
            }
            keep(r);
        });
    }

    void elementwise() {
        using Unary = Matrix (Matrix::*)() const;
        using WithNumber = Matrix (Matrix::*)(double) const;
        // Both tables are built from unary_operations.def. kFunctions lists every parameterless
        // function and activation and then softmax, and kWithNumber lists the activations that
        // take a parameter.
        static constexpr Unary kFunctions[] = {
#define TESSALY_FUNCTION(Tag, name, ...) &Matrix::name,
#define TESSALY_ACTIVATION(Tag, name, ...) &Matrix::name,
#define TESSALY_ACTIVATION_WITH(...)
#include "autodiff/unary_operations.def"
            &Matrix::softmax};
        static constexpr WithNumber kWithNumber[] = {
#define TESSALY_FUNCTION(...)
#define TESSALY_ACTIVATION(...)
#define TESSALY_ACTIVATION_WITH(Tag, name, ...) &Matrix::name,
#include "autodiff/unary_operations.def"
        };
        constexpr int kCount = sizeof kFunctions / sizeof kFunctions[0];
        constexpr int kWithNumberCount = sizeof kWithNumber / sizeof kWithNumber[0];
        const Matrix& a = pick();
        // A single byte indexes the two tables as one list. Picks past kCount also consume a
        // number as the parameter. Only the shape of the result is checked, not its values.
        const int which = p_.byte() % (kCount + kWithNumberCount);
        Matrix r = which < kCount ? (a.*kFunctions[which])()
                                  : (a.*kWithNumber[which - kCount])(p_.number());
        expectShape(r, a.rows(), a.cols(), "element-wise function");
        keep(std::move(r));
    }

    void loss() {
        const Matrix labels = pick(), preds = pick();
        // eps is consumed for every kind, including the two errors that never use it.
        const int kind = p_.byte() % 5;
        const double eps = p_.number();
        bool fails;
        if (kind < 3) {
            fails = labels.rows() != preds.rows() || labels.cols() != preds.cols();
        } else {
            fails = labels.rows() != preds.rows() || labels.cols() != 1;
            // Labels are truncated toward zero before the range check. With 3 columns, 2.9 gives 2
            // and is accepted, -0.5 gives -0.0 and is accepted, and NaN fails every comparison and
            // is refused.
            for (std::int32_t i = 0; !fails && i < labels.rows(); ++i) {
                const double k = std::trunc(labels.at(i, 0).getVal());
                fails = !(k >= 0.0 && k < static_cast<double>(preds.cols()));
            }
        }
        expectOutcome<std::runtime_error>("loss", fails, [&] {
            switch (kind) {
                case 0: keep(MSELoss(labels, preds)); break;
                case 1: keep(MAELoss(labels, preds)); break;
                case 2: keep(BCELoss(labels, preds, eps)); break;
                case 3: keep(CrossEntropyLoss(labels, preds, eps)); break;
                default: keep(CrossEntropyLossWithLogits(labels, preds, eps)); break;
            }
        });
    }

    void backward() {
        // When no scalars exist, the flag is not read. If the picked matrix has no entries, the
        // step returns before any pass, so the modulo below never divides by zero.
        if (scalars_.empty() || p_.flag()) {
            Matrix& m = pick();
            if (m.rows() <= 0 || m.cols() <= 0) return;
            keep(m.at(p_.byte() % m.rows(), p_.byte() % m.cols()));
        }
        // The root is chosen by the next byte. It need not be the entry kept just above, and the
        // BackwardStops the pass returns are ignored.
        Var root = scalars_[p_.byte() % scalars_.size()];
        root.setGrad(1.0);
        root.backward();
    }

    void maintain() {
        Matrix& m = pick();
        // The default case touches a scalar only if one exists.
        switch (p_.byte() % 4) {
            case 0: m.resetGradAndParents(); break;
            case 1: m.noGrad(); break;
            case 2: keep(m.detach()); break;
            default:
                if (!scalars_.empty()) scalars_[p_.byte() % scalars_.size()].resetGradAndParents();
        }
    }

    // A Linear layer and an activation, as a network runs them: matmul with W, then b added
    // to every row.
    void layer() {
        const std::int32_t in = p_.dimension(), out = p_.dimension();
        const Matrix input = pick();
        // Linear needs both its weight shape (in, out) and its bias shape (1, out) to be valid. So
        // in = 0, out = -1 passes the first check and fails the second, and construction must
        // throw.
        const bool valid = validShape(in, out) && validShape(1, out);
        expectOutcome<std::length_error>("Linear(in, out)", !valid, [&] {
            NeuralNetwork network({std::make_shared<Linear>(in, out), std::make_shared<Tanh>()});
            // The inner expectation catches forward's runtime_error on a column mismatch. Any
            // other exception from forward aborts there and never reaches the outer check.
            expectOutcome<std::runtime_error>("forward", input.cols() != in, [&] {
                const Matrix r = network.forward(input);
                expectShape(r, input.rows(), out, "forward");
                keep(r);
            });
        });
    }

    void release() {
        // With the flag set, one matrix is erased (if any exist); without it, every scalar is
        // dropped at once.
        if (p_.flag()) {
            if (!matrices_.empty())
                matrices_.erase(matrices_.begin() + p_.byte() % matrices_.size());
        } else {
            scalars_.clear();
        }
    }

    // This is a reference, so the Program must outlive the Machine, as it does in the entry point
    // below.
    Program& p_;
    std::vector<Matrix> matrices_;
    std::vector<Var> scalars_;
    std::size_t next_ = 0;
};

}  // namespace
}  // namespace tessaly::fuzz

// Each input gets a fresh Program and Machine. The function always returns 0, so an input is
// reported only through an abort from fail() or a sanitizer finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaly::fuzz::Program program(data, size);
    tessaly::fuzz::Machine(program).run();
    return 0;
}
