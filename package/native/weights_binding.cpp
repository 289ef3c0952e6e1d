// The strict weights loads of the tessaly package, through the core's reader of the format
// (network/WeightsFile.h): the package reads the bytes within its bounds, the core checks them.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "network/NeuralNetwork.h"
#include "network/WeightsFile.h"
#include "package/native/bindings.h"
#include "python/constructed.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

// A size below the bytes given would make the reader look past them.
void requireWhole(std::string_view data, std::uint64_t size) {
    if (size < data.size())
        throw py::value_error("size " + std::to_string(size) + " is less than the " +
                              std::to_string(data.size()) + " bytes given");
}

// Only bytes: a str would be read as its UTF-8 encoding.
std::string weightsMismatch(NeuralNetwork& net, const py::bytes& given, std::uint64_t size) {
    const auto data = static_cast<std::string_view>(given);
    requireWhole(data, size);
    return fitWeights(net, data, size).mismatch;
}

void loadCheckedWeights(NeuralNetwork& net, const py::bytes& given) {
    const auto data = static_cast<std::string_view>(given);
    const WeightsFit fit = fitWeights(net, data, data.size());
    if (!fit.mismatch.empty()) throw py::value_error(fit.mismatch);
    writePlacedWeights(fit.placements, data);
}

std::string describeWeights(const py::bytes& given, std::uint64_t size) {
    const auto data = static_cast<std::string_view>(given);
    requireWhole(data, size);
    return describeWeightsFile(data, size);
}

}  // namespace

void bindWeightsFile(py::module_& m) {
    m.def("weights_size", &weightsFileSize, py::arg("net"),
          "The size of net's weights file: the only size a strict load takes.");
    m.def("weights_mismatch", &weightsMismatch, py::arg("net"), py::arg("data"), py::arg("size"),
          "Why the file of size bytes that starts with data cannot be loaded into net strictly: "
          "the first thing that does not fit, in file order; empty when it fits.");
    m.def("load_checked_weights", &loadCheckedWeights, py::arg("net"), py::arg("data"),
          "Writes the values of the whole file data into net's Linear layers in place, once all "
          "of it is known to fit; ValueError says what does not.");
    m.def("describe_weights", &describeWeights, py::arg("data"), py::arg("size"),
          "What the file of size bytes that starts with data holds: its layer count and the "
          "shapes of its whole records; empty when too short for a layer count.");
}

}  // namespace tessaly::additions
