#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "autodiff/Api.h"
#include "autodiff/Op.h"

namespace tessaly {

// Nodes with parents where a backward pass stopped: they received gradient but did not pass it
// on, because uses of theirs were left untraversed (a use the root does not reach, or a later
// loss's pass still to come) or had been consumed by an earlier pass.
struct BackwardStops {
    std::int64_t withUsesLeft = 0;    // counter still above zero
    std::int64_t onConsumedUses = 0;  // counter driven below zero
    bool any() const { return withUsesLeft != 0 || onConsumedUses != 0; }
};

// A differentiable scalar: a shared handle to one graph node. Copies share the node; the node
// lives while any handle refers to it. Reference counts are plain integers: one graph is never
// used from two threads at once.
class TESSALY_API Var {
public:
    struct Node;

    Var() noexcept = default;  // an empty handle; only moved-from and placeholder slots hold one
    Var(double initial, bool requires_grad = true);
    Var(const Var& other) noexcept;
    Var(Var&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    Var& operator=(const Var& other) noexcept;
    Var& operator=(Var&& other) noexcept;
    ~Var();

    double getVal() const;
    void setVal(double val);
    double getGrad() const;
    void setGrad(double grad);
    bool requiresGrad() const;

    void resetGradAndParents();
    void noGrad();
    Var detach() const;
    // The counter-driven pass from this node; reports where the gradient stopped.
    BackwardStops backward() const;
    std::string toString() const;

    Var add(const Var& other) const;
    Var add(double other) const;
    Var subtract(const Var& other) const;
    Var subtract(double other) const;
    Var multiply(const Var& other) const;
    Var multiply(double other) const;
    Var divide(const Var& other) const;
    Var divide(double other) const;
    Var pow(int power) const;
    // The reflected forms, each recording only this operand: other - this, other / this, and
    // this times -1.0.
    Var subtractFrom(double other) const;
    Var divideInto(double other) const;
    Var negate() const;

    // One method for each element-wise operation of unary_operations.def.
#define TESSALY_FUNCTION(Tag, name, ...) Var name() const;
#define TESSALY_ACTIVATION(Tag, name, ...) Var name() const;
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, ...) Var name(double parameter) const;
#include "autodiff/unary_operations.def"

    // Builds a result node by the recording rule: the flag is the OR of the operands'
    // flags and each tracking operand is recorded, left first, with its local derivative.
    static Var fromUnary(Op op, double value, const Var& x, double dx);
    static Var fromBinary(Op op, double value, const Var& a, double da, const Var& b, double db);

    // Whether operations on this thread record history. With recording off (the package's
    // no_grad blocks) every result is a constant without parents, whatever its operands.
    static bool isRecording();
    static void setRecording(bool on);

    Node* node() const { return node_; }
    bool sameNode(const Var& other) const { return node_ == other.node_; }
    // A handle that takes over one reference the caller holds, such as the one a node is made
    // with: code that builds many nodes at once counts references itself.
    static Var adopt(Node* node) noexcept {
        Var var;
        var.node_ = node;
        return var;
    }
    long useCount() const;

private:
    friend class ParentList;
    Node* node_ = nullptr;
};

// The recorded operands of one node: (local derivative, parent handle) in recording order.
// Every operation has at most two operands, so the list lives inline in the node; a slot is
// in use exactly when its handle is, which keeps a node at 64 bytes.
class ParentList {
public:
    struct Entry {
        double derivative;
        Var var;
    };

    void push_back(double derivative, const Var& var) { items_[size()] = Entry{derivative, var}; }
    // Records a parent with a reference the caller already counted for this list.
    void adopt(double derivative, Var::Node* parent) noexcept {
        Entry& entry = items_[size()];
        entry.derivative = derivative;
        entry.var.node_ = parent;
    }
    std::size_t size() const { return (items_[0].var.node_ != nullptr) + (items_[1].var.node_ != nullptr); }
    bool empty() const { return items_[0].var.node_ == nullptr; }
    const Entry& operator[](std::size_t i) const { return items_[i]; }
    Entry* begin() { return items_; }
    Entry* end() { return items_ + size(); }
    const Entry* begin() const { return items_; }
    const Entry* end() const { return items_ + size(); }
    // Both slots, the used ones first: a loop over them stops at the first empty handle.
    const Entry (&slots() const)[2] { return items_; }
    // Hands the parent nodes out, oldest first, each with the reference this list held.
    template <typename Sink>
    void drainInto(Sink&& sink) {
        for (Entry& entry : items_) {
            if (entry.var.node_ == nullptr) return;
            Var::Node* parent = entry.var.node_;
            entry.var.node_ = nullptr;
            sink(parent);
        }
    }

private:
    Entry items_[2]{};
};

struct TESSALY_API Var::Node {
    double val;
    double grad = 0.0;
    std::int32_t child_count = 0;
    bool requires_grad;
    Op op = Op::Leaf;
    // What backward() passes leave on the node.
    enum Mark : std::uint16_t {
        kListed = 1,   // set only while backward() runs: listed for its final check
        kStalled = 2,  // a backward() pass ended with uses of it untraversed or overrun
    };
    std::uint16_t marks = 0;
    std::uint32_t references = 1;  // handles to this node: Vars, matrix entries, parent lists
    std::uint32_t pass_slot = 0;  // 1 + its place in a running ts.backward() pass; else 0
    ParentList parents;

    Node(double v, bool tracks) : val(v), requires_grad(tracks) {}
    bool marked(Mark mark) const { return (marks & mark) != 0; }
    // Gradient that reached it has not flowed on: a pass stopped here and no pass has since
    // traversed the uses it was waiting for.
    bool stalled() const { return marked(kStalled) && child_count != 0; }
    // `uses` more recorded uses of this node, each held by a parent list's reference (a count
    // taken back passes its negation). The use counter wraps around at the ends of its 32 bits
    // instead of overflowing, which would be undefined: a network used only for inference
    // records a use of each weight per row, forever. Unsigned arithmetic wraps by definition and
    // costs what ++ and -- cost.
    void addUses(std::uint32_t uses) {
        child_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(child_count) + uses);
        references += uses;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static Node* create(double val, bool requires_grad);
    // Frees a node whose last handle went, and with it every ancestor that only it kept
    // alive, iteratively: a history of any depth is released without recursion.
    static void destroy(Node* node);
    // Drops every parent handle.
    void releaseParents();
};

inline double Var::getVal() const { return node_->val; }
inline void Var::setVal(double val) { node_->val = val; }
inline double Var::getGrad() const { return node_->grad; }
inline void Var::setGrad(double grad) { node_->grad = grad; }
inline bool Var::requiresGrad() const { return node_->requires_grad; }

inline Var::Var(const Var& other) noexcept : node_(other.node_) {
    if (node_) ++node_->references;
}

inline Var::~Var() {
    if (node_ && --node_->references == 0) Node::destroy(node_);
}

inline Var& Var::operator=(const Var& other) noexcept {
    Var copy(other);
    std::swap(node_, copy.node_);
    return *this;
}

inline Var& Var::operator=(Var&& other) noexcept {
    Var moved(std::move(other));
    std::swap(node_, moved.node_);
    return *this;
}

}  // namespace tessaly
