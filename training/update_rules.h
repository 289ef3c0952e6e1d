#pragma once

#include <cmath>
#include <cstdint>

// Each optimizer's update of one parameter entry, defined once: the network optimizers and the
// package's optimizers over any matrices both step through these. theta is the entry's value, g
// its gradient, the other references its state elements. Products and sums are evaluated in
// the order written; the build never fuses a multiply and an add.
namespace tessaly {

struct GradientDescentRule {
    double learning_rate;

    void operator()(double& theta, double g) const { theta = theta - g * learning_rate; }
};

struct SGDRule {
    double learning_rate;
    double momentum;
    double weight_decay;

    // The exact comparisons with 0.0 are deliberate: a NaN setting counts as nonzero.
    void operator()(double& theta, double g, double& v) const {
        if (momentum == 0.0) {
            theta = theta - g * learning_rate;
            return;
        }
        v = momentum * v + g;
        theta = theta - v * learning_rate;
    }
    // Weights add the decay term to their gradient; biases never do.
    void decayed(double& theta, double g, double& v) const {
        (*this)(theta, weight_decay != 0.0 ? g + theta * weight_decay : g, v);
    }
};

struct AdagradRule {
    double learning_rate;
    double epsilon;

    void operator()(double& theta, double g, double& G) const {
        G = g * g + G;
        theta = theta - (learning_rate / (std::sqrt(G) + epsilon)) * g;
    }
};

struct RMSPropRule {
    double learning_rate;
    double decay_rate;
    double epsilon;

    void operator()(double& theta, double g, double& E) const {
        E = ((1.0 - decay_rate) * g) * g + decay_rate * E;
        theta = theta - (learning_rate / (std::sqrt(E) + epsilon)) * g;
    }
};

// Adam at step t (t counts the steps taken, this one included). AdamW adds a decay decoupled
// from the moments, for weights only.
struct AdamRule {
    AdamRule(double learning_rate_, double beta1_, double beta2_, double epsilon_, double t,
             double weight_decay = 0.0)
        : learning_rate(learning_rate_), beta1(beta1_), beta2(beta2_), epsilon(epsilon_),
          decay(weight_decay * learning_rate_),
          correction1(1.0 - std::pow(beta1_, t)), correction2(1.0 - std::pow(beta2_, t)) {}

    // Updates both moments and returns a / (√v̂ + ε), the amount taken off the value.
    double stepFor(double g, double& m, double& v) const {
        m = m * beta1 + (1.0 - beta1) * g;
        v = ((1.0 - beta2) * g) * g + beta2 * v;
        const double a = (m / correction1) * learning_rate;
        const double v_hat = v / correction2;
        return a / (std::sqrt(v_hat) + epsilon);
    }
    void operator()(double& theta, double g, double& m, double& v) const {
        theta = theta - stepFor(g, m, v);
    }
    // AdamW's weights: both θ on the right are the value before this step.
    void decayed(double& theta, double g, double& m, double& v) const {
        const double step = stepFor(g, m, v);
        theta = (theta - decay * theta) - step;
    }

    double learning_rate, beta1, beta2, epsilon;
    double decay;                     // weight_decay × learning_rate
    double correction1, correction2;  // 1 − β₁ᵗ and 1 − β₂ᵗ, the same for every entry
};

}  // namespace tessaly
