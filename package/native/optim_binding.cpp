// The steps of tessaly.optim (package/native/matrix_update.h) with state in numpy arrays shaped
// like the matrices, and the gradient tools that walk the same lists: clearing, norms, clipping.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "matrix/Matrix.h"
#include "package/native/bindings.h"
#include "package/native/bound_update.h"
#include "package/native/typed.h"
#include "python/constructed.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

// A state array's elements, written in place: it must be the C-ordered, aligned, writable
// float64 array of the parameter's shape that tessaly.optim made. Anything else would be
// converted to a copy, and the step would update the copy.
double* stateOf(const py::handle& given, const Matrix& parameter) {
    // The array must have all three flags: C order, alignment and writability. A float64 array
    // lacking any of them is refused rather than copied.
    constexpr int kNeeded = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                            py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    // The check against array_t<double> tests the dtype without converting the object.
    if (!py::isinstance<py::array_t<double>>(given))
        throw py::value_error("optimizer state must be float64 arrays");
    // Borrowing keeps the given object itself, so the pointer returned below addresses its own
    // buffer.
    auto buffer = py::reinterpret_borrow<py::array>(given);
    const bool fits = buffer.ndim() == 2 && buffer.shape(0) == parameter.rows() &&
                      buffer.shape(1) == parameter.cols() && (buffer.flags() & kNeeded) == kNeeded;
    if (!fits)
        throw py::value_error("optimizer state must be writable C-ordered float64 arrays of shape (" +
                              std::to_string(parameter.rows()) + ", " +
                              std::to_string(parameter.cols()) + ")");
    // makeUpdate appends the array to held, which keeps a reference to it alongside this raw
    // pointer.
    return static_cast<double*>(buffer.mutable_data());
}

// Maps each rule name to its enum and to its count of state arrays per parameter: none for
// gradient_descent, one for sgd, adagrad and rmsprop, and two for adam.
const std::map<std::string, std::pair<MatrixUpdate::Rule, std::size_t>>& rules() {
    static const std::map<std::string, std::pair<MatrixUpdate::Rule, std::size_t>> known{
        {"gradient_descent", {MatrixUpdate::Rule::GradientDescent, 0}},
        {"sgd", {MatrixUpdate::Rule::Sgd, 1}},
        {"adagrad", {MatrixUpdate::Rule::Adagrad, 1}},
        {"rmsprop", {MatrixUpdate::Rule::RmsProp, 1}},
        {"adam", {MatrixUpdate::Rule::Adam, 2}},
    };
    return known;
}

BoundUpdate makeUpdate(const std::string& rule, const Sequence<Matrix>& parameters,
                       const Sequence<Sequence<py::array_t<double>>>& states,
                       std::vector<bool> decays) {
    const auto found = rules().find(rule);
    if (found == rules().end()) throw py::value_error("unknown update rule " + rule);
    const std::size_t count = py::len(parameters);
    // Parameters, state lists and decay flags must line up one to one; for example, two parameters
    // with three decay flags are refused before anything is bound.
    if (py::len(states) != count || decays.size() != count)
        throw py::value_error("optimizer state must hold one entry per parameter");
    BoundUpdate bound;
    bound.update.rule = found->second.first;
    bound.update.decays = std::move(decays);
    for (std::size_t k = 0; k < count; ++k) {
        Matrix* parameter = parameters[k].cast<Matrix*>();
        // A None parameter casts to a null pointer and is refused here.
        if (parameter == nullptr) throw py::type_error("parameters must be matrices, not None");
        const py::sequence arrays = states[k].cast<py::sequence>();
        // Each parameter needs exactly the rule's count of arrays. For adam both slots of elements
        // are filled; for the other rules, unused slots stay null.
        if (py::len(arrays) != found->second.second)
            throw py::value_error("optimizer state has the wrong number of arrays for " + rule);
        std::array<double*, 2> elements{nullptr, nullptr};
        for (std::size_t a = 0; a < found->second.second; ++a) {
            elements[a] = stateOf(arrays[a], *parameter);
            bound.held.append(arrays[a]);
        }
        bound.update.parameters.push_back(parameter);
        bound.update.states.push_back(elements);
        // held gains a reference to each parameter as well as to its arrays, matching the raw
        // pointers stored in update.
        bound.held.append(parameters[k]);
    }
    return bound;
}

void stepUpdate(const BoundUpdate& bound, double learning_rate, double momentum,
                double weight_decay, double epsilon, double decay_rate, double beta1,
                double beta2, std::int64_t t) {
    // The arguments are packed into Settings in its field order: learning_rate, momentum,
    // weight_decay, epsilon, decay_rate, beta1, beta2.
    bound.update.step({learning_rate, momentum, weight_decay, epsilon, decay_rate, beta1, beta2},
                      t);
}

using Parameters = std::vector<Matrix*>;

// What the network optimizers' resetGrad() does to a layer's matrices.
void clearGradients(const Parameters& parameters) {
    // Unlike forEachGradient, this skips None entries instead of refusing them.
    for (Matrix* parameter : parameters)
        if (parameter != nullptr) parameter->resetGradAndParents();
}

template <typename Visit>
void forEachGradient(const Parameters& parameters, Visit visit) {
    // Every entry is checked before any gradient is visited, so a None anywhere in the list leaves
    // all gradients untouched by scaling or clamping.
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
    // Only +inf takes the largest-magnitude branch; -inf falls through to the general pow path.
    if (std::isinf(p) && p > 0) {
        double largest = 0.0;
        bool nan = false;
        forEachGradient(parameters, [&](double g) {
            // std::max(largest, NaN) returns largest, so NaN is tracked separately and returned at
            // the end. With no entries, the result is 0.
            nan = nan || std::isnan(g);
            largest = std::max(largest, std::fabs(g));
        });
        return nan ? std::numeric_limits<double>::quiet_NaN() : largest;
    }
    double total = 0.0;
    // p = 2 uses g * g and sqrt; for example, gradients 3 and 4 give sqrt(25) = 5.
    if (p == 2.0) {
        forEachGradient(parameters, [&](double g) { total = total + g * g; });
        return std::sqrt(total);
    }
    // Any other p sums |g|^p and then takes the 1/p power, so p = 1 gives the sum of magnitudes.
    forEachGradient(parameters, [&](double g) { total = total + std::pow(std::fabs(g), p); });
    return std::pow(total, 1.0 / p);
}

void scaleGradients(const Parameters& parameters, double factor) {
    forEachGradient(parameters, [factor](double& g) { g = g * factor; });
}

void clampGradients(const Parameters& parameters, double limit) {
    forEachGradient(parameters, [limit](double& g) {
        // Entries beyond plus or minus limit are set to that bound. A NaN fails both comparisons
        // and is left as it is.
        if (g > limit) g = limit;
        else if (g < -limit) g = -limit;
    });
}

}  // namespace

void bindOptim(py::module_& m) {
    py::class_<BoundUpdate>(m, "MatrixUpdate",
        "tessaly.optim's update of its parameters. rule is gradient_descent, sgd, adagrad, rmsprop "
        "or adam; states holds, per parameter, the rule's float64 arrays of its shape (none, one, "
        "or two for adam), updated in place and kept alive by the update; t counts steps from 1.")
        .def(py::init(&makeUpdate), py::arg("rule"), py::arg("parameters"), py::arg("states"),
             py::arg("decays"))
        .def("step", &stepUpdate, py::arg("learning_rate"), py::arg("momentum"),
             py::arg("weight_decay"), py::arg("epsilon"), py::arg("decay_rate"), py::arg("beta1"),
             py::arg("beta2"), py::arg("t"));
    m.def("clear_gradients", &clearGradients, py::arg("parameters"));
    m.def("gradient_norm", &gradientNorm, py::arg("parameters"), py::arg("p"));
    m.def("scale_gradients", &scaleGradients, py::arg("parameters"), py::arg("factor"));
    m.def("clamp_gradients", &clampGradients, py::arg("parameters"), py::arg("limit"));
}

}  // namespace tessaly::additions
