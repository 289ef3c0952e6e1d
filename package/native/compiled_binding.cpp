// Bindings of the compiled path; tessaly/_compile.py checks the model, the loss and the targets
// and gives them their signatures and documentation. The loops run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/BackwardGuard.h"
#include "network/Layer.h"
#include "package/native/arrays.h"
#include "package/native/bindings.h"
#include "package/native/bound_update.h"
#include "package/native/compiled/trainer.h"
#include "package/native/compiled/network.h"
#include "package/native/compiled/threads.h"
#include "package/native/typed.h"
#include "python/constructed.h"
#include "training/loss_checks.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

using compiled::LossKind;
using compiled::Network;

const std::map<std::string, LossKind>& lossKinds() {
    static const std::map<std::string, LossKind> kinds{
        {"squared_error", LossKind::SquaredError},
        {"absolute_error", LossKind::AbsoluteError},
        {"binary_cross_entropy", LossKind::BinaryCrossEntropy},
        {"clamped_binary_cross_entropy", LossKind::ClampedBinaryCrossEntropy},
        {"logit_binary_cross_entropy", LossKind::LogitBinaryCrossEntropy},
        {"probability_cross_entropy", LossKind::ProbabilityCrossEntropy},
        {"logit_cross_entropy", LossKind::LogitCrossEntropy},
    };
    return kinds;
}

// A 2-D array of real numbers as C-ordered float64, each extent within a Matrix's, so that the
// checks below may count rows in 32 bits.
Doubles valuesOf(const py::object& given, const char* what) {
    const py::array real = realArray(given, what);
    if (real.ndim() != 2) throw py::value_error(std::string("the ") + what + " must be a 2-D array");
    matrixExtent(real, 0);
    matrixExtent(real, 1);
    return asDoubles(real);
}

std::optional<Doubles> labelsOf(const std::optional<ArrayLike>& given) {
    if (!given) return std::nullopt;
    return valuesOf(*given, "labels");
}

compiled::Input inputOf(const Doubles& x) {
    return {x.data(), static_cast<std::size_t>(x.shape(0)), static_cast<std::size_t>(x.shape(1))};
}

std::shared_ptr<Network> makeNetwork(std::vector<std::shared_ptr<Layer>> layers) {
    for (const auto& layer : layers)
        if (!layer) throw py::type_error("the layers must be Layer objects, not None");
    try {
        return std::make_shared<Network>(std::move(layers));
    } catch (const std::invalid_argument& unknown) {
        throw py::type_error(std::string("layer ") + unknown.what() + " cannot be compiled");
    }
}

py::array_t<double> predict(const Network& network, const ArrayLike& inputs) {
    const Doubles x = valuesOf(inputs, "inputs");
    const compiled::Input input = inputOf(x);
    compiled::Block out;
    {
        py::gil_scoped_release release;
        out = network.predict(input);
    }
    py::array_t<double> result({static_cast<py::ssize_t>(out.rows),
                                static_cast<py::ssize_t>(out.cols)});
    std::copy(out.values.begin(), out.values.end(), result.mutable_data());
    return result;
}

// The classes of a loss that takes a column of labels, checked as the network losses check.
std::vector<std::int32_t> classesFromLabels(const Network& network, const compiled::Input& input,
                                            LossKind kind, const Doubles& labels) {
    const auto width = static_cast<std::int32_t>(network.outputWidth(input.rows, input.cols));
    return compiled::labelClasses(labels.data(), static_cast<std::int32_t>(labels.shape(0)),
                                  static_cast<std::int32_t>(labels.shape(1)),
                                  static_cast<std::int32_t>(input.rows), width, kind);
}

// The targets, checked: for a loss of labels per entry, a float64 array of the outputs' shape
// (checked with the network losses' message); for a class loss, either the classes themselves
// (checked already, and only guarded here) or a column of labels, checked here as the network
// losses check theirs. Returns the classes of a class loss.
std::vector<std::int32_t> checkedTargets(const Network& network, const compiled::Input& input,
                                         LossKind kind, const std::optional<Doubles>& labels,
                                         const std::optional<ArrayLike>& classes) {
    const std::size_t width = network.outputWidth(input.rows, input.cols);
    std::vector<std::int32_t> found;
    if (compiled::takesClasses(kind)) {
        if (classes) {
            const Integers given = asIndices(*classes, "classes");
            if (static_cast<std::size_t>(given.size()) != input.rows)
                throw py::value_error("one class per row of inputs is needed");
            for (py::ssize_t r = 0; r < given.size(); ++r) {
                const std::int64_t k = given.data()[r];
                if (k < 0 || static_cast<std::uint64_t>(k) >= width)
                    throw py::value_error("a class index is out of range");
                found.push_back(static_cast<std::int32_t>(k));
            }
            return found;
        }
        if (labels) found = classesFromLabels(network, input, kind, *labels);
        if (found.size() != input.rows)
            throw py::value_error("one class per row of inputs is needed");
        return found;
    }
    if (!labels) throw py::value_error("labels must be a 2-D array");
    loss_checks::requireSameShape(static_cast<std::int32_t>(labels->shape(0)),
                                  static_cast<std::int32_t>(labels->shape(1)),
                                  static_cast<std::int32_t>(input.rows),
                                  static_cast<std::int32_t>(width));
    return found;
}

LossKind kindOf(const std::string& lossName) {
    const auto kind = lossKinds().find(lossName);
    if (kind == lossKinds().end()) throw py::value_error("unknown loss " + lossName);
    return kind->second;
}

// ts.binary_cross_entropy's refusal of an output that is not a probability, in its words.
std::string notAProbability(const compiled::NotAProbability& bad) {
    return "binary_cross_entropy: probs at row " + std::to_string(bad.row) + ", column " +
           std::to_string(bad.col) + " is " + py::repr(py::float_(bad.value)).cast<std::string>() +
           ", not a probability in [0, 1]";
}

double lossAndGrad(const Network& network, const ArrayLike& inputs, const std::string& lossName,
                   double eps, bool mean, const std::optional<ArrayLike>& givenLabels,
                   const std::optional<ArrayLike>& classes, bool addGradients) {
    const LossKind kind = kindOf(lossName);
    const Doubles x = valuesOf(inputs, "inputs");
    const std::optional<Doubles> labels = labelsOf(givenLabels);
    const compiled::Input input = inputOf(x);
    const std::vector<std::int32_t> found = checkedTargets(network, input, kind, labels, classes);
    const compiled::Loss loss{kind, eps, mean};
    const double* labelValues = labels ? labels->data() : nullptr;
    try {
        py::gil_scoped_release release;
        return network.lossAndGrad(input, loss, labelValues, found.data(), addGradients);
    } catch (const compiled::NotAProbability& bad) {
        throw py::value_error(notAProbability(bad));
    }
}

// The losses of the steps that ran, and the message of the error that stopped them, if one did.
using TrainResult = py::typing::Tuple<py::typing::List<float>, py::typing::Optional<py::str>>;

// Batches [first_batch, last_batch) of the epochs whose orders stand back to back in `order`,
// each followed by the optimizer's step: a network optimizer, or a tessaly.optim update with its
// settings and the t of its next step.
// Returns the losses of the steps that ran and, if a target stopped them, the error's message:
// the optimizer has taken exactly those steps.
TrainResult train(const Network& network, const ArrayLike& inputs, const std::string& lossName,
                double eps, bool mean, const std::optional<ArrayLike>& givenLabels,
                const std::optional<ArrayLike>& classes, const ArrayLike& givenOrder,
                std::size_t batchSize, std::size_t firstBatch, std::size_t lastBatch,
                Optimizer* networkOptimizer, const BoundUpdate* update,
                const std::vector<double>& settings, std::int64_t nextStep) {
    // Each step clears gradients, which a backward pass under way (this call made from a signal
    // handler) refuses: refused here, before any step, not half way or while writing back.
    refuseDuringBackwardPass();
    const LossKind kind = kindOf(lossName);
    const Doubles x = valuesOf(inputs, "inputs");
    const std::optional<Doubles> labels = labelsOf(givenLabels);
    const Integers order = asIndices(givenOrder, "order");
    const compiled::Input input = inputOf(x);
    const std::vector<std::int32_t> found = checkedTargets(network, input, kind, labels, classes);
    const auto count = static_cast<std::size_t>(order.size());
    for (py::ssize_t k = 0; k < order.size(); ++k)
        if (order.data()[k] < 0 || static_cast<std::size_t>(order.data()[k]) >= input.rows)
            throw py::value_error("the order names a row that is not there");
    if (batchSize == 0) throw py::value_error("the batch size must be at least 1");
    if (input.rows == 0 ? count != 0 : count % input.rows != 0)
        throw py::value_error("the order must hold whole epochs of the data set's rows");
    const std::size_t batches =
        input.rows == 0 ? 0 : count / input.rows * ((input.rows + batchSize - 1) / batchSize);
    if (firstBatch > lastBatch || lastBatch > batches)
        throw py::value_error("those batches are not in the epochs given");
    if ((networkOptimizer == nullptr) == (update == nullptr))
        throw py::value_error("one optimizer is needed");
    if (update != nullptr && settings.size() != 7)
        throw py::value_error("an update takes seven settings");
    compiled::Stepper stepper;
    stepper.network = networkOptimizer;
    if (update != nullptr) {
        stepper.matrices = &update->update;
        stepper.settings = {settings[0], settings[1], settings[2], settings[3],
                            settings[4], settings[5], settings[6]};
        stepper.nextStep = nextStep;
    }
    compiled::Dataset data{input};
    if (compiled::takesClasses(kind)) {
        data.classes = found.data();
    } else {
        data.labels = labels->data();
        data.labelCols = static_cast<std::size_t>(labels->shape(1));
    }
    std::vector<double> losses;
    py::object failure = py::none();
    try {
        py::gil_scoped_release release;
        compiled::train(network, {kind, eps, mean}, data, order.data(), batchSize, firstBatch,
                        lastBatch, stepper, losses);
    } catch (const compiled::NotAProbability& bad) {
        failure = py::str(notAProbability(bad));
    }
    return TrainResult(py::make_tuple(losses, failure));
}

}  // namespace

void bindCompiled(py::module_& m) {
    py::class_<Network, std::shared_ptr<Network>>(m, "CompiledNetwork",
        "A network's layers compiled for whole batches. loss names a kind of compiled loss: "
        "squared_error, absolute_error, binary_cross_entropy, clamped_binary_cross_entropy, "
        "logit_binary_cross_entropy, probability_cross_entropy or logit_cross_entropy.")
        .def(py::init(&makeNetwork), py::arg("layers"))
        .def("output_width", &Network::outputWidth, py::arg("rows"), py::arg("width"))
        .def("predict", &predict, py::arg("inputs"))
        .def("loss_and_grad", &lossAndGrad, py::arg("inputs"), py::arg("loss"), py::arg("eps"),
             py::arg("mean"), py::arg("labels"), py::arg("classes"), py::arg("add_gradients"))
        .def("train", &train, py::arg("inputs"), py::arg("loss"), py::arg("eps"), py::arg("mean"),
             py::arg("labels"), py::arg("classes"), py::arg("order"), py::arg("batch_size"),
             py::arg("first_batch"), py::arg("last_batch"), py::arg("network_optimizer").none(true),
             py::arg("update").none(true), py::arg("settings"), py::arg("next_step"),
             "Returns the losses of the steps that ran, and the message of the error that "
             "stopped them, if one did.");
    m.def("set_num_threads", [](int count) {
        if (count < 1) throw py::value_error("the thread count must be at least 1");
        compiled::setThreadCount(count);
    }, py::arg("count"));
    m.def("get_num_threads", &compiled::threadCount);
}

}  // namespace tessaly::additions
