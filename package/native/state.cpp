// What pickling and checkpoints read and restore that _tessaly does not show: entry flags, the
// alpha of an activation, an optimizer's hyperparameters, step count and buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "matrix/Matrix.h"
#include "network/NeuralNetwork.h"
#include "network/SafeSave.h"
#include "network/activations.h"
#include "package/native/bindings.h"
#include "package/native/arrays.h"
#include "python/constructed.h"
#include "training/Optimizer.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

// One flag per entry of matrix, true where that entry's node tracks gradients; entriesArray
// decides the array's layout.
py::array_t<bool> entryFlags(const Matrix& matrix) {
    return entriesArray<bool>(matrix, [](const Var& entry) { return entry.requiresGrad(); });
}

// Only LeakyReLU and ELU carry an alpha, and dynamic_cast also accepts any class derived from
// them. Any other layer raises TypeError naming the layer.
double activationAlpha(const Layer& layer) {
    if (const auto* leaky = dynamic_cast<const LeakyReLU*>(&layer)) return leaky->alpha;
    if (const auto* elu = dynamic_cast<const ELU*>(&layer)) return elu->alpha;
    throw py::type_error(layer.name + " has no alpha");
}

// Rows, then columns: a grid's rows all have its first row's length.
std::pair<py::ssize_t, py::ssize_t> shapeOf(const StateGrid& grid) {
    // An empty grid gives (0, 0), so gridArray and the shape checks in restoreOptimizer need no
    // special case; rows after the first are not measured.
    return {static_cast<py::ssize_t>(grid.size()),
            static_cast<py::ssize_t>(grid.empty() ? 0 : grid[0].size())};
}

// Copies the grid row after row into a fresh C-ordered array: in a 2x3 grid, row 0 fills positions
// 0 to 2 and row 1 fills 3 to 5. Each row must hold cols values, since out advances by each row's
// own length.
py::array_t<double> gridArray(const StateGrid& grid) {
    const auto [rows, cols] = shapeOf(grid);
    py::array_t<double> array({rows, cols});
    double* out = array.mutable_data();
    for (const auto& row : grid) out = std::copy(row.begin(), row.end(), out);
    return array;
}

using OptimizerState = std::tuple<std::string, std::map<std::string, double>,
                                  std::optional<std::int32_t>, std::vector<py::array_t<double>>>;

// Reads everything through one stateView and copies the values out, so the tuple does not follow
// later optimizer steps. Its last three items are what restoreOptimizer takes back; the step count
// stays empty, None in Python, for an optimizer without one.
OptimizerState optimizerState(Optimizer& optimizer) {
    const OptimizerStateView view = optimizer.stateView();
    std::map<std::string, double> hyper;
    for (const auto& [name, field] : view.hyperparameters) hyper[name] = *field;
    std::optional<std::int32_t> steps;
    if (view.step_count) steps = *view.step_count;
    std::vector<py::array_t<double>> buffers;
    for (const StateGrid* grid : view.buffers) buffers.push_back(gridArray(*grid));
    return {view.kind, hyper, steps, buffers};
}

using Buffer = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Everything is checked before anything changes; with apply false, only checked.
void restoreOptimizer(Optimizer& optimizer, const std::map<std::string, double>& hyper,
                      std::optional<std::int32_t> steps, const std::vector<Buffer>& buffers,
                      bool apply) {
    const OptimizerStateView view = optimizer.stateView();
    const std::string kind = view.kind;
    // Every hyperparameter the optimizer has must be named in the state; the count check below
    // then rejects names the optimizer does not have.
    for (const auto& [name, field] : view.hyperparameters)
        if (!hyper.count(name)) throw py::value_error(kind + " state lacks " + name);
    if (hyper.size() != view.hyperparameters.size())
        throw py::value_error(kind + " state has other hyperparameters than " + kind);
    // A step count is required exactly when the optimizer keeps one, and the message says which
    // side lacks it.
    if (static_cast<bool>(view.step_count) != steps.has_value())
        throw py::value_error(kind + (view.step_count ? " state lacks" : " state has") +
                              " a step count");
    if (buffers.size() != view.buffers.size())
        throw py::value_error(kind + " state has " + std::to_string(buffers.size()) +
                              " buffers; this optimizer has " +
                              std::to_string(view.buffers.size()));
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        const auto [rows, cols] = shapeOf(*view.buffers[k]);
        // ndim is checked first, so shape(1) is never asked of a one-dimensional array.
        if (buffers[k].ndim() != 2 || buffers[k].shape(0) != rows || buffers[k].shape(1) != cols)
            throw py::value_error(kind + " state buffer " + std::to_string(k) +
                                  " does not have the shape (" + std::to_string(rows) + ", " +
                                  std::to_string(cols) + ") of this optimizer's");
    }
    if (!apply) return;
    for (const auto& [name, field] : view.hyperparameters) *field = hyper.at(name);
    if (view.step_count) *view.step_count = *steps;
    // next counts a buffer's values in row-major order, the order gridArray wrote them in, so a
    // state read by optimizerState restores into the same places.
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        std::size_t next = 0;
        for (auto& row : *view.buffers[k])
            for (double& value : row) value = doubleAt(buffers[k].data(), next++);
    }
}

// Makes every entry of `target` a handle to the node at the same place in `source`.
void shareEntries(Matrix& target, const Matrix& source) {
    if (target.rows() != source.rows() || target.cols() != source.cols())
        throw py::value_error("share_entries: the matrices have different shapes");
    for (std::int32_t i = 0; i < target.rows(); ++i)
        for (std::int32_t j = 0; j < target.cols(); ++j) target.at(i, j) = source.at(i, j);
}

// The bytes are copied out while the GIL is still held, because a Python object may only be read
// under it. The file write then runs without the GIL, so other Python threads can go on.
void writeFileAtomically(const std::string& path, const py::bytes& contents) {
    std::string bytes = contents;
    py::gil_scoped_release release;
    saveFileSafely(path, bytes);
}

}  // namespace

void bindState(py::module_& m) {
    m.def("entry_flags", &entryFlags, py::arg("matrix"));
    m.def("matrix_requires_grad", &Matrix::requiresGrad, py::arg("matrix"));
    m.def("var_requires_grad", &Var::requiresGrad, py::arg("var"));
    m.def("activation_alpha", &activationAlpha, py::arg("layer"));
    // The network is returned by reference, so Python gets the optimizer's own model and not a
    // copy.
    m.def("optimizer_model", [](Optimizer& optimizer) -> NeuralNetwork& { return optimizer.model; },
          py::arg("optimizer"), py::return_value_policy::reference);
    m.def("optimizer_state", &optimizerState, py::arg("optimizer"));
    m.def("learning_rate", [](const Optimizer& optimizer) { return optimizer.learning_rate; },
          py::arg("optimizer"));
    m.def("set_learning_rate",
          [](Optimizer& optimizer, double rate) { optimizer.learning_rate = rate; },
          py::arg("optimizer"), py::arg("rate"));
    // apply defaults to true; passing false tells whether a state fits without restoring anything.
    m.def("restore_optimizer", &restoreOptimizer, py::arg("optimizer"), py::arg("hyper"),
          py::arg("step_count"), py::arg("buffers"), py::arg("apply") = true,
          "Checks everything before anything changes; with apply false, only checks.");
    m.def("weights_bytes", [](const NeuralNetwork& net) { return py::bytes(net.weightsBytes()); },
          py::arg("net"));
    m.def("share_entries", &shareEntries, py::arg("target"), py::arg("source"));
    m.def("write_file_atomically", &writeFileAtomically, py::arg("path"), py::arg("contents"));
}

}  // namespace tessaly::additions
