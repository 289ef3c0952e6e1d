// The steps of tessaly.optim: the network optimizers' update rules (training/update_rules.h)
// over any list of matrices, with state in numpy arrays shaped like the matrices. Parameters are
// stepped in the order given, each entry row by row, as the network optimizers step a layer's W
// and b. Also the gradient tools that walk the same lists: clearing, norms, clipping.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "matrix/Matrix.h"
#include "package/native/bindings.h"
#include "python/constructed.h"
#include "training/update_rules.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

using Parameters = std::vector<Matrix*>;
using Buffers = std::vector<py::array>;

// A state array's elements, written in place: it must be the C-ordered, aligned, writable
// float64 array of the parameter's shape that tessaly.optim made. Anything else would be
// converted to a copy, and the step would update the copy.
double* stateOf(py::array& buffer, const Matrix& parameter) {
    constexpr int kNeeded = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                            py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    const bool fits = py::isinstance<py::array_t<double>>(buffer) && buffer.ndim() == 2 &&
                      buffer.shape(0) == parameter.rows() && buffer.shape(1) == parameter.cols() &&
                      (buffer.flags() & kNeeded) == kNeeded;
    if (!fits)
        throw py::value_error("optimizer state must be writable C-ordered float64 arrays of shape (" +
                              std::to_string(parameter.rows()) + ", " +
                              std::to_string(parameter.cols()) + ")");
    return static_cast<double*>(buffer.mutable_data());
}

void requireSameLength(const Parameters& parameters, std::size_t other) {
    if (other != parameters.size())
        throw py::value_error("optimizer state must hold one entry per parameter");
}

template <typename Update, std::size_t N, std::size_t... I>
void stepEntry(const Update& update, std::size_t k, Var::Node& node,
               const std::array<double*, N>& state, [[maybe_unused]] std::size_t at,
               std::index_sequence<I...>) {
    update(k, node.val, node.grad, state[I][at]...);
}

// Calls update(k, value, gradient, state elements...) for every entry of every parameter k,
// once every state array has been checked.
template <typename Update, typename... States>
void stepEach(const Parameters& parameters, const Update& update, States&... states) {
    constexpr std::size_t kStates = sizeof...(States);
    for (const Matrix* parameter : parameters)
        if (parameter == nullptr) throw py::type_error("parameters must be matrices, not None");
    (requireSameLength(parameters, states.size()), ...);
    std::vector<std::array<double*, kStates>> elements;
    elements.reserve(parameters.size());
    for (std::size_t k = 0; k < parameters.size(); ++k)
        elements.push_back({stateOf(states[k], *parameters[k])...});
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        Matrix& parameter = *parameters[k];
        const auto cols = static_cast<std::size_t>(parameter.cols());
        for (std::int32_t i = 0; i < parameter.rows(); ++i)
            for (std::int32_t j = 0; j < parameter.cols(); ++j)
                stepEntry(update, k, *parameter.at(i, j).node(), elements[k],
                          static_cast<std::size_t>(i) * cols + static_cast<std::size_t>(j),
                          std::make_index_sequence<kStates>{});
    }
}

void requireDecayFlags(const Parameters& parameters, const std::vector<bool>& decays) {
    requireSameLength(parameters, decays.size());
}

void gradientDescentStep(const Parameters& parameters, double learning_rate) {
    const GradientDescentRule rule{learning_rate};
    stepEach(parameters, [&](std::size_t, double& theta, double g) { rule(theta, g); });
}

void sgdStep(const Parameters& parameters, Buffers& velocity, const std::vector<bool>& decays,
             double learning_rate, double momentum, double weight_decay) {
    requireDecayFlags(parameters, decays);
    const SGDRule rule{learning_rate, momentum, weight_decay};
    stepEach(
        parameters,
        [&](std::size_t k, double& theta, double g, double& v) {
            decays[k] ? rule.decayed(theta, g, v) : rule(theta, g, v);
        },
        velocity);
}

void adagradStep(const Parameters& parameters, Buffers& sums, double learning_rate,
                 double epsilon) {
    const AdagradRule rule{learning_rate, epsilon};
    stepEach(
        parameters, [&](std::size_t, double& theta, double g, double& G) { rule(theta, g, G); },
        sums);
}

void rmspropStep(const Parameters& parameters, Buffers& squares, double learning_rate,
                 double decay_rate, double epsilon) {
    const RMSPropRule rule{learning_rate, decay_rate, epsilon};
    stepEach(
        parameters, [&](std::size_t, double& theta, double g, double& E) { rule(theta, g, E); },
        squares);
}

// t is the step being taken, counted from 1. Adam passes a weight decay of 0.0.
void adamStep(const Parameters& parameters, Buffers& first, Buffers& second,
              const std::vector<bool>& decays, double learning_rate, double beta1, double beta2,
              double epsilon, double weight_decay, std::int64_t t) {
    requireDecayFlags(parameters, decays);
    const AdamRule rule(learning_rate, beta1, beta2, epsilon, static_cast<double>(t),
                        weight_decay);
    stepEach(
        parameters,
        [&](std::size_t k, double& theta, double g, double& m, double& v) {
            decays[k] ? rule.decayed(theta, g, m, v) : rule(theta, g, m, v);
        },
        first, second);
}

// What the network optimizers' resetGrad() does to a layer's matrices.
void clearGradients(const Parameters& parameters) {
    for (Matrix* parameter : parameters)
        if (parameter != nullptr) parameter->resetGradAndParents();
}

template <typename Visit>
void forEachGradient(const Parameters& parameters, Visit visit) {
    for (const Matrix* parameter : parameters)
        if (parameter == nullptr) throw py::type_error("parameters must be matrices, not None");
    for (Matrix* parameter : parameters)
        for (std::int32_t i = 0; i < parameter->rows(); ++i)
            for (std::int32_t j = 0; j < parameter->cols(); ++j)
                visit(parameter->at(i, j).node()->grad);
}

// The p-norm of every gradient entry together, in the order given; p = inf is the largest
// magnitude. A NaN gradient makes the norm NaN.
double gradientNorm(const Parameters& parameters, double p) {
    if (std::isinf(p) && p > 0) {
        double largest = 0.0;
        bool nan = false;
        forEachGradient(parameters, [&](double g) {
            nan = nan || std::isnan(g);
            largest = std::max(largest, std::fabs(g));
        });
        return nan ? std::numeric_limits<double>::quiet_NaN() : largest;
    }
    double total = 0.0;
    if (p == 2.0) {
        forEachGradient(parameters, [&](double g) { total = total + g * g; });
        return std::sqrt(total);
    }
    forEachGradient(parameters, [&](double g) { total = total + std::pow(std::fabs(g), p); });
    return std::pow(total, 1.0 / p);
}

void scaleGradients(const Parameters& parameters, double factor) {
    forEachGradient(parameters, [factor](double& g) { g = g * factor; });
}

void clampGradients(const Parameters& parameters, double limit) {
    forEachGradient(parameters, [limit](double& g) {
        if (g > limit) g = limit;
        else if (g < -limit) g = -limit;
    });
}

}  // namespace

void bindOptim(py::module_& m) {
    m.def("gradient_descent_step", &gradientDescentStep, py::arg("parameters"),
          py::arg("learning_rate"));
    m.def("sgd_step", &sgdStep, py::arg("parameters"), py::arg("velocity"), py::arg("decays"),
          py::arg("learning_rate"), py::arg("momentum"), py::arg("weight_decay"));
    m.def("adagrad_step", &adagradStep, py::arg("parameters"), py::arg("sums"),
          py::arg("learning_rate"), py::arg("epsilon"));
    m.def("rmsprop_step", &rmspropStep, py::arg("parameters"), py::arg("squares"),
          py::arg("learning_rate"), py::arg("decay_rate"), py::arg("epsilon"));
    m.def("adam_step", &adamStep, py::arg("parameters"), py::arg("first"), py::arg("second"),
          py::arg("decays"), py::arg("learning_rate"), py::arg("beta1"), py::arg("beta2"),
          py::arg("epsilon"), py::arg("weight_decay"), py::arg("t"));
    m.def("clear_gradients", &clearGradients, py::arg("parameters"));
    m.def("gradient_norm", &gradientNorm, py::arg("parameters"), py::arg("p"));
    m.def("scale_gradients", &scaleGradients, py::arg("parameters"), py::arg("factor"));
    m.def("clamp_gradients", &clampGradients, py::arg("parameters"), py::arg("limit"));
}

}  // namespace tessaly::additions
