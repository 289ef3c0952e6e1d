#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tessaly {

// A differentiable scalar: a shared handle to one graph node. Copies share the node.
class Var {
public:
    struct Node;

    Var() = default;  // an empty handle; only moved-from and placeholder slots hold one
    Var(double initial, bool requires_grad = true);

    double getVal() const;
    void setVal(double val);
    double getGrad() const;
    void setGrad(double grad);
    bool requiresGrad() const;

    void resetGradAndParents();
    void noGrad();
    Var detach() const;
    void backward() const;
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

    Var sin() const;
    Var cos() const;
    Var tan() const;
    Var sec() const;
    Var csc() const;
    Var cot() const;
    Var log() const;
    Var exp() const;
    Var abs() const;

    Var relu() const;
    Var leakyRelu(double alpha) const;
    Var tanh() const;
    Var sigmoid() const;
    Var silu() const;
    Var elu(double alpha) const;

    // Builds a result node by the recording rule: the flag is the OR of the operands'
    // flags and each tracking operand is recorded, left first, with its local derivative.
    static Var fromUnary(double value, const Var& x, double dx);
    static Var fromBinary(double value, const Var& a, double da, const Var& b, double db);

    Node* node() const { return node_.get(); }
    bool sameNode(const Var& other) const { return node_ == other.node_; }
    long useCount() const { return node_.use_count(); }

private:
    std::shared_ptr<Node> node_;
};

// The recorded operands of one node: (local derivative, parent handle) in recording order.
// Every operation has at most two operands, so the list lives inline in the node.
class ParentList {
public:
    struct Entry {
        double derivative;
        Var var;
    };

    void push_back(double derivative, const Var& var) { items_[size_++] = Entry{derivative, var}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Entry& operator[](std::size_t i) const { return items_[i]; }
    Entry* begin() { return items_.data(); }
    Entry* end() { return items_.data() + size_; }
    const Entry* begin() const { return items_.data(); }
    const Entry* end() const { return items_.data() + size_; }
    // Hands the handles out (oldest first) and leaves the list empty.
    template <typename Sink>
    void drainInto(Sink&& sink) {
        for (std::size_t i = 0; i < size_; ++i) {
            Var handle = std::move(items_[i].var);
            sink(std::move(handle));
        }
        size_ = 0;
    }

private:
    std::array<Entry, 2> items_{};
    std::uint8_t size_ = 0;
};

struct Var::Node {
    double val;
    double grad = 0.0;
    std::int32_t child_count = 0;
    bool requires_grad;
    ParentList parents;

    Node(double v, bool tracks) : val(v), requires_grad(tracks) {}
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Drops every parent handle without recursing, however long the history behind them.
    void releaseParents();
};

}  // namespace tessaly
