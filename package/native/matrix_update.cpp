#include "package/native/matrix_update.h"

#include <cstddef>

#include "training/update_rules.h"

namespace tessaly::additions {

namespace {

// Calls update(k, value, gradient, state element pointers) for every entry of every parameter.
template <typename Update>
void stepEach(const MatrixUpdate& self, const Update& update) {
    for (std::size_t k = 0; k < self.parameters.size(); ++k) {
        Matrix& parameter = *self.parameters[k];
        const auto cols = static_cast<std::size_t>(parameter.cols());
        for (std::int32_t i = 0; i < parameter.rows(); ++i) {
            for (std::int32_t j = 0; j < parameter.cols(); ++j) {
                Var::Node& node = *parameter.at(i, j).node();
                const std::size_t at = static_cast<std::size_t>(i) * cols + static_cast<std::size_t>(j);
                update(k, node.val, node.grad, self.states[k][0] + at, self.states[k][1] + at);
            }
        }
    }
}

}  // namespace

void MatrixUpdate::step(const Settings& s, std::int64_t t) const {
    switch (rule) {
        case Rule::GradientDescent: {
            const GradientDescentRule descend{s.learning_rate};
            stepEach(*this, [&](std::size_t, double& theta, double g, double*, double*) {
                descend(theta, g);
            });
            return;
        }
        case Rule::Sgd: {
            const SGDRule sgd{s.learning_rate, s.momentum, s.weight_decay};
            stepEach(*this, [&](std::size_t k, double& theta, double g, double* v, double*) {
                decays[k] ? sgd.decayed(theta, g, *v) : sgd(theta, g, *v);
            });
            return;
        }
        case Rule::Adagrad: {
            const AdagradRule adagrad{s.learning_rate, s.epsilon};
            stepEach(*this, [&](std::size_t, double& theta, double g, double* G, double*) {
                adagrad(theta, g, *G);
            });
            return;
        }
        case Rule::RmsProp: {
            const RMSPropRule rmsprop{s.learning_rate, s.decay_rate, s.epsilon};
            stepEach(*this, [&](std::size_t, double& theta, double g, double* E, double*) {
                rmsprop(theta, g, *E);
            });
            return;
        }
        case Rule::Adam: {
            const AdamRule adam(s.learning_rate, s.beta1, s.beta2, s.epsilon,
                                static_cast<double>(t), s.weight_decay);
            stepEach(*this, [&](std::size_t k, double& theta, double g, double* m, double* v) {
                decays[k] ? adam.decayed(theta, g, *m, *v) : adam(theta, g, *m, *v);
            });
            return;
        }
    }
}

void MatrixUpdate::clearGradients() const {
    for (Matrix* parameter : parameters) parameter->resetGradAndParents();
}

}  // namespace tessaly::additions
