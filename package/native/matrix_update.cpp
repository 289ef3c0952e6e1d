/*
 * Runs one optimizer step over a list of matrices, either through each entry's graph node (step)
 * or over dense arrays of values and gradients that the caller provides (stepDense). Both paths
 * choose the rule by a switch, build the rule object from Settings once per step, and walk
 * parameters in order and entries row by row. `at` indexes the state arrays in that same row-major
 * order. The dense path is sent, once per process, to either an AVX2 build or a plain build of the
 * same loops.
 */
#include "package/native/matrix_update.h"

#include <cstddef>

#include "training/update_rules.h"

namespace tessaly::additions {

namespace {

// Applies the rule to every entry: entries(k, visit) calls visit(value, gradient, at) for each
// entry of parameter k, row by row, `at` its place in the state arrays.
template <typename Entries>
void applyRule(const MatrixUpdate& self, const MatrixUpdate::Settings& s, std::int64_t t,
               const Entries& entries) {
    using Rule = MatrixUpdate::Rule;
    // each turns a per-entry update into the full walk: for parameter k it fetches that
    // parameter's two state pointers and offsets them by the entry's place. A rule that keeps one
    // array reads only first.
    const auto each = [&](const auto& update) {
        for (std::size_t k = 0; k < self.parameters.size(); ++k) {
            double* first = self.states[k][0];
            double* second = self.states[k][1];
            entries(k, [&](double& theta, double g, std::size_t at) {
                update(k, theta, g, first + at, second + at);
            });
        }
    };
    switch (self.rule) {
        case Rule::GradientDescent: {
            const GradientDescentRule descend{s.learning_rate};
            // Plain descent keeps no state, so both state pointers are ignored.
            each([&](std::size_t, double& theta, double g, double*, double*) { descend(theta, g); });
            return;
        }
        case Rule::Sgd: {
            const SGDRule sgd{s.learning_rate, s.momentum, s.weight_decay};
            each([&](std::size_t k, double& theta, double g, double* v, double*) {
                // Weight decay applies only to parameters whose decays flag is set. The flag is
                // fixed per parameter but read here for each entry.
                self.decays[k] ? sgd.decayed(theta, g, *v) : sgd(theta, g, *v);
            });
            return;
        }
        case Rule::Adagrad: {
            const AdagradRule adagrad{s.learning_rate, s.epsilon};
            each([&](std::size_t, double& theta, double g, double* G, double*) {
                adagrad(theta, g, *G);
            });
            return;
        }
        case Rule::RmsProp: {
            const RMSPropRule rmsprop{s.learning_rate, s.decay_rate, s.epsilon};
            each([&](std::size_t, double& theta, double g, double* E, double*) {
                rmsprop(theta, g, *E);
            });
            return;
        }
        case Rule::Adam: {
            // t feeds Adam's bias corrections and is converted to double once for the whole step.
            const AdamRule adam(s.learning_rate, s.beta1, s.beta2, s.epsilon,
                                static_cast<double>(t), s.weight_decay);
            each([&](std::size_t k, double& theta, double g, double* m, double* v) {
                self.decays[k] ? adam.decayed(theta, g, *m, *v) : adam(theta, g, *m, *v);
            });
            return;
        }
    }
}

}  // namespace

void MatrixUpdate::step(const Settings& settings, std::int64_t t) const {
    applyRule(*this, settings, t, [this](std::size_t k, const auto& visit) {
        Matrix& parameter = *parameters[k];
        // at counts entries row-major across the parameter; for a 2 x 3 matrix, entry (1, 0) is at
        // 3, matching the state arrays' layout.
        std::size_t at = 0;
        for (std::int32_t i = 0; i < parameter.rows(); ++i) {
            for (std::int32_t j = 0; j < parameter.cols(); ++j, ++at) {
                Var::Node& node = *parameter.at(i, j).node();
                // The rule writes the node's value in place; the gradient is passed by value.
                visit(node.val, node.grad, at);
            }
        }
    });
}

namespace {

// One parameter's entries stepped over plain arrays: each rule's loop has no branch inside, so
// the compiler widens it to several entries at once (the same operations on each, in the same
// order, so the same bits).
[[gnu::always_inline]] inline void denseEntries(const MatrixUpdate& self,
                                                const MatrixUpdate::Settings& s, double t,
                                                std::size_t k, std::size_t count,
                                                double* __restrict theta,
                                                const double* __restrict g) {
    using Rule = MatrixUpdate::Rule;
    // __restrict declares that the values, gradients and state arrays do not overlap, which lets
    // these branch-free loops be widened.
    double* __restrict first = self.states[k][0];
    double* __restrict second = self.states[k][1];
    switch (self.rule) {
        case Rule::GradientDescent: {
            const GradientDescentRule descend{s.learning_rate};
            for (std::size_t at = 0; at < count; ++at) descend(theta[at], g[at]);
            return;
        }
        case Rule::Sgd: {
            const SGDRule sgd{s.learning_rate, s.momentum, s.weight_decay};
            // The decay flag is tested once, outside the loop, so that each loop body stays free
            // of branches.
            if (self.decays[k])
                for (std::size_t at = 0; at < count; ++at) sgd.decayed(theta[at], g[at], first[at]);
            else
                for (std::size_t at = 0; at < count; ++at) sgd(theta[at], g[at], first[at]);
            return;
        }
        case Rule::Adagrad: {
            const AdagradRule adagrad{s.learning_rate, s.epsilon};
            for (std::size_t at = 0; at < count; ++at) adagrad(theta[at], g[at], first[at]);
            return;
        }
        case Rule::RmsProp: {
            const RMSPropRule rmsprop{s.learning_rate, s.decay_rate, s.epsilon};
            for (std::size_t at = 0; at < count; ++at) rmsprop(theta[at], g[at], first[at]);
            return;
        }
        case Rule::Adam: {
            const AdamRule adam(s.learning_rate, s.beta1, s.beta2, s.epsilon, t, s.weight_decay);
            if (self.decays[k])
                for (std::size_t at = 0; at < count; ++at)
                    adam.decayed(theta[at], g[at], first[at], second[at]);
            else
                for (std::size_t at = 0; at < count; ++at)
                    adam(theta[at], g[at], first[at], second[at]);
            return;
        }
    }
}

using DenseStep = void (*)(const MatrixUpdate&, const MatrixUpdate::Settings&, double,
                           std::size_t, std::size_t, double*, const double*);

// densePlain and denseWide wrap the same always-inlined body. Each therefore gets its own copy,
// compiled for the default target or for AVX2.
void densePlain(const MatrixUpdate& self, const MatrixUpdate::Settings& s, double t,
                std::size_t k, std::size_t count, double* theta, const double* g) {
    denseEntries(self, s, t, k, count, theta, g);
}

__attribute__((target("avx2"))) void denseWide(const MatrixUpdate& self,
                                               const MatrixUpdate::Settings& s, double t,
                                               std::size_t k, std::size_t count, double* theta,
                                               const double* g) {
    denseEntries(self, s, t, k, count, theta, g);
}

DenseStep denseStep() {
    // The CPU check runs only on the first call, as a function-local static initialisation; every
    // later call returns the same pointer.
    static const DenseStep chosen = __builtin_cpu_supports("avx2") ? denseWide : densePlain;
    return chosen;
}

}  // namespace

void MatrixUpdate::stepDense(const Settings& settings, std::int64_t t,
                             const std::vector<Dense>& dense) const {
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        const Matrix& parameter = *parameters[k];
        // count is rows times cols computed in size_t. dense must hold one entry per parameter,
        // each with at least count values and gradients.
        const auto count = static_cast<std::size_t>(parameter.rows()) *
                           static_cast<std::size_t>(parameter.cols());
        denseStep()(*this, settings, static_cast<double>(t), k, count, dense[k].values,
                    dense[k].grads);
    }
}

void MatrixUpdate::clearGradients() const {
    for (Matrix* parameter : parameters) parameter->resetGradAndParents();
}

}  // namespace tessaly::additions
