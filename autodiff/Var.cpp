#include "autodiff/Var.h"

#include <vector>

#include "autodiff/Text.h"

namespace tessaly {

Var::Var(double initial, bool requires_grad) : node_(std::make_shared<Node>(initial, requires_grad)) {}

double Var::getVal() const { return node_->val; }
void Var::setVal(double val) { node_->val = val; }
double Var::getGrad() const { return node_->grad; }
void Var::setGrad(double grad) { node_->grad = grad; }
bool Var::requiresGrad() const { return node_->requires_grad; }

void Var::resetGradAndParents() {
    node_->grad = 0.0;
    node_->child_count = 0;
    node_->releaseParents();
}

void Var::noGrad() {
    node_->requires_grad = false;
    resetGradAndParents();
}

Var Var::detach() const { return Var(node_->val, false); }

std::string Var::toString() const {
    return "Var(val=" + formatFixed(node_->val) + ", grad=" + formatFixed(node_->grad) + ")";
}

Var Var::fromUnary(double value, const Var& x, double dx) {
    Var result(value, x.node_->requires_grad);
    if (x.node_->requires_grad) {
        result.node_->parents.push_back(dx, x);
        ++x.node_->child_count;
    }
    return result;
}

Var Var::fromBinary(double value, const Var& a, double da, const Var& b, double db) {
    Var result(value, a.node_->requires_grad || b.node_->requires_grad);
    if (a.node_->requires_grad) {
        result.node_->parents.push_back(da, a);
        ++a.node_->child_count;
    }
    if (b.node_->requires_grad) {
        result.node_->parents.push_back(db, b);
        ++b.node_->child_count;
    }
    return result;
}

// A node is expanded only once every recorded use of it has been traversed; the
// per-node counter stands in for both a visited set and a topological sort.
void Var::backward() const {
    if (!node_) return;
    std::vector<Node*> stack{node_.get()};  // the root keeps every node alive during the pass
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        for (ParentList::Entry& entry : node->parents) {
            Node* parent = entry.var.node_.get();
            --parent->child_count;
            if (!parent->requires_grad) continue;
            parent->grad = entry.derivative * node->grad + parent->grad;
            if (parent->child_count == 0) stack.push_back(parent);
        }
    }
}

namespace {
// Parents that die with their child wait here instead of being destroyed inside the
// child's destructor, so releasing a history of any depth never recurses.
thread_local std::vector<Var> dyingParents;
thread_local bool releasing = false;
}  // namespace

void Var::Node::releaseParents() {
    parents.drainInto([](Var&& parent) {
        if (parent.useCount() == 1) dyingParents.push_back(std::move(parent));
    });
    if (releasing) return;  // an outer call is already draining the queue
    releasing = true;
    while (!dyingParents.empty()) {
        Var last = std::move(dyingParents.back());
        dyingParents.pop_back();
    }  // each `last` dies here, queueing its own parents
    releasing = false;
}

Var::Node::~Node() {
    if (!parents.empty()) releaseParents();
}

}  // namespace tessaly
