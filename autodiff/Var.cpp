#include "autodiff/Var.h"

#include "autodiff/BackwardGuard.h"
#include "autodiff/NodePool.h"
#include "autodiff/Text.h"

namespace tessaly {

static_assert(sizeof(Var::Node) <= NodePool::kBlockSize, "a node must fit one pool block");

namespace {
// Initial-exec: read by every operation, and the default model would call into the dynamic
// linker for each read.
thread_local bool recordingOff __attribute__((tls_model("initial-exec"))) = false;

// One more recorded use of `parent`, held by a parent list.
Var::Node* recordUse(Var::Node* parent) {
    parent->addUses(1);
    return parent;
}

}  // namespace

bool Var::isRecording() { return !recordingOff; }
void Var::setRecording(bool on) { recordingOff = !on; }

Var::Var(double initial, bool requires_grad) : node_(Node::create(initial, requires_grad)) {}

long Var::useCount() const { return node_ ? static_cast<long>(node_->references) : 0; }

void Var::resetGradAndParents() {
    refuseDuringBackwardPass();
    node_->grad = 0.0;
    node_->child_count = 0;
    node_->marks = 0;
    node_->releaseParents();
}

void Var::noGrad() {
    resetGradAndParents();  // refuses first during a backward pass, before anything changes
    node_->requires_grad = false;
}

Var Var::detach() const { return Var(node_->val, false); }

std::string Var::toString() const {
    return "Var(val=" + formatFixed(node_->val) + ", grad=" + formatFixed(node_->grad) + ")";
}

// The operations' hot path: the result node is made in place and each recorded operand is
// adopted with its reference and use counted directly, without handle copies.
Var Var::fromUnary(Op op, double value, const Var& x, double dx) {
    Node* const parent = !recordingOff && x.node_->requires_grad ? x.node_ : nullptr;
    Node* const node = Node::create(value, parent != nullptr);
    node->op = op;
    if (parent != nullptr) node->parents.adopt(dx, recordUse(parent));
    return adopt(node);
}

Var Var::fromBinary(Op op, double value, const Var& a, double da, const Var& b, double db) {
    const bool recording = !recordingOff;
    Node* const first = recording && a.node_->requires_grad ? a.node_ : nullptr;
    Node* const second = recording && b.node_->requires_grad ? b.node_ : nullptr;
    Node* const node = Node::create(value, first != nullptr || second != nullptr);
    node->op = op;
    if (first != nullptr) node->parents.adopt(da, recordUse(first));
    if (second != nullptr) node->parents.adopt(db, recordUse(second));
    return adopt(node);
}

Var::Node* Var::Node::create(double val, bool requires_grad) {
    return new (NodePool::allocate()) Node(val, requires_grad);
}

}  // namespace tessaly
