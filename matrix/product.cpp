// The matrix product: the graph that dominates training, built node by node without handles.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "autodiff/NodePool.h"
#include "matrix/Matrix.h"

namespace tessaly {

namespace {

using Node = Var::Node;

// The factors of one side, gathered at the start into flat arrays in the order the loops read
// them: the inner loop then streams doubles instead of visiting operand nodes. The loops read
// nothing else, so code run at their interrupt checks (a signal handler) may rewrite the
// operands' entries, or stop them tracking, without changing the product or its counts: it is
// made from what the operands held when it began, and the uses counted in advance hold every
// node it records.
struct Factors {
    std::vector<double> values;
    std::vector<Node*> nodes;  // null where the entry does not track; empty if nothing is recorded
};

// The entries of `m`, read row by row as they lie in memory, in runs of its rows or of its
// columns.
Factors gather(const Matrix& m, bool runsAreColumns, bool recorded) {
    const auto rows = static_cast<std::size_t>(m.rows());
    const auto cols = static_cast<std::size_t>(m.cols());
    Factors factors{std::vector<double>(rows * cols),
                    std::vector<Node*>(recorded ? rows * cols : 0)};
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            Node* node = m.at(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)).node();
            const std::size_t slot = runsAreColumns ? j * rows + i : i * cols + j;
            factors.values[slot] = node->val;
            if (recorded) factors.nodes[slot] = node->requires_grad ? node : nullptr;
        }
    }
    return factors;
}

// Of the uses counted on a factor, those no product made. A factor whose entry was rewritten
// meanwhile (from a signal handler) may have had no other holder: it goes with them.
void takeBackUses(Node* node, std::size_t counted, std::size_t used) {
    node->addUses(static_cast<std::uint32_t>(used - counted));
    if (node->references == 0) Node::destroy(node);
}

// After an interruption at entry (i, j) with `made` of its products made: the uses counted in
// advance for products that were never made are taken back, leaving the counters as a product
// built entry by entry would have left them.
void takeBackUnmadeUses(const Factors& left, const Factors& right, std::size_t rows,
                        std::size_t inner, std::size_t columns, std::size_t i, std::size_t j,
                        std::size_t made) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = 0; k < inner; ++k) {
            Node* node = left.nodes[r * inner + k];
            if (node == nullptr) continue;
            const std::size_t uses = r < i ? columns : r == i ? j + (k < made ? 1 : 0) : 0;
            takeBackUses(node, columns, uses);
        }
    }
    for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t k = 0; k < inner; ++k) {
            Node* node = right.nodes[c * inner + k];
            if (node == nullptr) continue;
            const std::size_t uses = i + (c < j ? 1 : 0) + (c == j && k < made ? 1 : 0);
            takeBackUses(node, rows, uses);
        }
    }
}

// One entry's chain under construction. On unwinding, what was made is released.
struct EntryInProgress {
    Node* sum = nullptr;      // the chain so far, once it tracks
    Node* product = nullptr;  // made, not yet recorded by its sum
    ~EntryInProgress() {
        static_cast<void>(Var::adopt(product));
        static_cast<void>(Var::adopt(sum));
    }
};

Node* makeNode(BlockRun& blocks, double value, Op op) {
    Node* node = new (blocks.take()) Node(value, true);
    node->op = op;
    return node;
}

// The left-leaning chain (((0 + p0) + p1) + ...) of entry (i, j), by the same steps as
// Var::multiply and Var::add: the same values, derivatives, parents and counters. Uses of the
// factors are counted by the caller. `made` ends as the number of steps k whose product exists.
Var chain(BlockRun& blocks, const double* a, Node* const* aNodes, const double* b,
          Node* const* bNodes, std::int32_t inner, std::int32_t& made) {
    EntryInProgress entry;
    double sum = 0.0;
    for (std::int32_t k = 0; k < inner; ++k) {
        made = k;
        const double product = a[k] * b[k];
        sum = sum + product;
        if (aNodes[k] != nullptr || bNodes[k] != nullptr) {
            entry.product = makeNode(blocks, product, Op::Multiply);
            made = k + 1;
            if (aNodes[k] != nullptr) entry.product->parents.adopt(b[k], aNodes[k]);
            if (bNodes[k] != nullptr) entry.product->parents.adopt(a[k], bNodes[k]);
        } else if (entry.sum == nullptr) {
            continue;  // a constant step on a constant sum: nothing would be recorded
        }
        Node* next = makeNode(blocks, sum, Op::Add);
        if (entry.sum != nullptr) {
            entry.sum->child_count = 1;
            next->parents.adopt(1.0, entry.sum);
        }
        if (entry.product != nullptr) {
            entry.product->child_count = 1;
            next->parents.adopt(1.0, entry.product);
            entry.product = nullptr;
        }
        entry.sum = next;
    }
    made = inner;
    if (entry.sum == nullptr) return Var(sum, false);
    return Var::adopt(std::exchange(entry.sum, nullptr));
}

}  // namespace

// Each entry is the left-leaning chain (((0 + p0) + p1) + ...) in the order of k, from a
// constant 0.0 that never becomes a parent.
Matrix Matrix::matmul(const Matrix& other) const {
    if (other.rows_ != cols_) throw std::runtime_error(shapeMismatch("matmul", "@", *this, other));
    // A recorded entry keeps its chain alive: a product and a sum for every k.
    const bool recorded = Var::isRecording() && (anyTracks() || other.anyTracks());
    const double nodesPerEntry = recorded ? std::max(1.0, 2.0 * cols_) : 1.0;
    requireRoomForNodes(static_cast<double>(rows_) * other.cols_ * nodesPerEntry);
    Matrix result(rows_, other.cols_, Unfilled{});
    InterruptPoll poll;
    const std::size_t stepsPerEntry = std::max<std::int32_t>(1, cols_);
    const auto rows = static_cast<std::size_t>(rows_);
    const auto inner = static_cast<std::size_t>(cols_);
    const auto columns = static_cast<std::size_t>(other.cols_);

    // The left factors row by row and the right ones column by column, so that each entry reads
    // two contiguous runs.
    const Factors left = gather(*this, false, recorded);
    const Factors right = gather(other, true, recorded);
    if (!recorded) {
        // Every step would be a constant freed at once: the same sums in the same order on plain
        // doubles, bit for bit, and one node per entry.
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < columns; ++j) {
                poll.step(stepsPerEntry);
                // Pointer arithmetic, not indexing: with no inner terms both arrays are empty.
                const double* a = left.values.data() + i * inner;
                const double* b = right.values.data() + j * inner;
                double sum = 0.0;
                for (std::size_t k = 0; k < inner; ++k) sum = sum + a[k] * b[k];
                result.data_[i * columns + j] = Var(sum, false);
            }
        }
        return result;
    }

    // Every use the product makes of a tracking factor, counted at once: a left entry is used
    // once per result column, a right entry once per result row. What an interruption leaves
    // unmade is taken back below.
    for (Node* node : left.nodes)
        if (node != nullptr) node->addUses(static_cast<std::uint32_t>(columns));
    for (Node* node : right.nodes)
        if (node != nullptr) node->addUses(static_cast<std::uint32_t>(rows));

    BlockRun blocks(2 * rows * columns * inner);
    std::size_t i = 0;
    std::size_t j = 0;
    std::int32_t made = 0;
    try {
        for (; i < rows; ++i) {
            for (j = 0; j < columns; ++j) {
                made = 0;
                poll.step(stepsPerEntry);
                result.data_[i * columns + j] =
                    chain(blocks, left.values.data() + i * inner, left.nodes.data() + i * inner,
                          right.values.data() + j * inner, right.nodes.data() + j * inner, cols_,
                          made);
            }
        }
    } catch (...) {
        takeBackUnmadeUses(left, right, rows, inner, columns, i, j,
                           static_cast<std::size_t>(made));
        throw;
    }
    return result;
}

Matrix matmul(const Matrix& a, const Matrix& b) { return a.matmul(b); }

}  // namespace tessaly
