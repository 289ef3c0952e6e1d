/*
 * Exposes the network's layers and the feed-forward network to Python. Every layer class is
 * registered with a shared_ptr holder and Layer as its base, so one C++ layer can be held at once
 * by its Python object and by any number of networks. Networks are built through makeNetwork,
 * which refuses a list containing None. addLayer refuses None while converting its argument, so a
 * stored layer pointer is never null. The module calls bindLayers after bindVar and bindMatrix, so
 * the types its signatures name are already registered.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

// Layers are shared between Python and every network listing them.
template <typename T>
using LayerClass = py::class_<T, Layer, std::shared_ptr<T>>;

// In the converting pass pybind11 turns None into an empty handle; a network never holds one.
NeuralNetwork makeNetwork(std::vector<std::shared_ptr<Layer>> layers) {
    // The whole list is checked before anything is moved, so a list such as [Linear(2, 3), None]
    // fails on its second entry with a Python TypeError and no network is built.
    for (const auto& layer : layers)
        if (!layer) throw py::type_error("NeuralNetwork(): layers must be Layer objects, not None");
    // The shared_ptrs are moved into the network, which then shares each layer with its Python
    // object instead of copying the layer.
    return NeuralNetwork(std::move(layers));
}

}  // namespace

// Layer is registered first because pybind11 can only name a base class that is already
// registered, and every LayerClass below names Layer.
void bindLayers(py::module_& m) {
    // The holder must be shared_ptr, the same as LayerClass's, because pybind11 requires a
    // subclass to use its base's holder type. name and trainable can be read from Python but not
    // assigned.
    py::class_<Layer, std::shared_ptr<Layer>>(
        m, "Layer", "\nBase class for all layers that can be added to a Neural Network.\n")
        .def_readonly("name", &Layer::name, "Name of the current layer.")
        .def_readonly("trainable", &Layer::trainable, "Is the current layer trainable.");

    // in_dim and out_dim convert from Python ints to std::int32_t, and an int outside that range
    // fails the conversion with a TypeError. init defaults to the string "kaiming" and is passed
    // unchanged to Linear's constructor.
    LayerClass<Linear>(m, "Linear",
                       "\nFully-connected Linear layer that can be added to a Neural Network.\n")
        .def(py::init<std::int32_t, std::int32_t, const std::string&>(), py::arg("in_dim"),
             py::arg("out_dim"), py::arg("init") = "kaiming",
             "Intitialize the weight matrix and bias vector of the current Linear layer with an "
             "initialization method for use in a Neural Network.")
        .def("forward", &Linear::forward, py::arg("input"),
             "Perform a single forward pass through the current Linear layer.")
        .def("resetGrad", &Linear::resetGrad,
             "Set all gradients in the weight matrix and bias vector to 0.0 and clear any parent "
             "node references.")
        // Views of the layer's own matrices that keep the layer alive.
        .def_readonly("W", &Linear::W, "Weight matrix.")
        .def_readonly("b", &Linear::b, "Bias vector.");

    // ReLU, Sigmoid, Tanh, SiLU and Softmax take no constructor arguments. Each class adds only a
    // constructor and forward to what Layer exposes.
    LayerClass<ReLU>(m, "ReLU")
        .def(py::init<>(), "Initialize the ReLU activation function for use in a Neural Network.")
        .def("forward", &ReLU::forward, py::arg("input"),
             "Perform a single forward pass through the ReLU activation function.");

    // alpha has no default, so LeakyReLU() without it fails the argument check with a TypeError.
    LayerClass<LeakyReLU>(m, "LeakyReLU")
        .def(py::init<double>(), py::arg("alpha"),
             "Initialize the Leaky ReLU activation function for use in a Neural Network.")
        .def("forward", &LeakyReLU::forward, py::arg("input"),
             "Perform a single forward pass through the Leaky ReLU activation function.");

    LayerClass<Sigmoid>(m, "Sigmoid")
        .def(py::init<>(),
             "Initialize the Sigmoid activation function for use in a Neural Network.")
        .def("forward", &Sigmoid::forward, py::arg("input"),
             "Perform a single forward pass through the Sigmoid activation function.");

    LayerClass<Tanh>(m, "Tanh")
        .def(py::init<>(), "Initialize the Tanh activation function for use in a Neural Network.")
        .def("forward", &Tanh::forward, py::arg("input"),
             "Perform a single forward pass through the Tanh activation function.");

    LayerClass<SiLU>(m, "SiLU")
        .def(py::init<>(), "Initialize the SiLU activation function for use in a Neural Network.")
        .def("forward", &SiLU::forward, py::arg("input"),
             "Perform a single forward pass through the SiLU activation function.");

    // Like LeakyReLU, ELU needs alpha to be given.
    LayerClass<ELU>(m, "ELU")
        .def(py::init<double>(), py::arg("alpha"),
             "Initialize the ELU activation function for use in a Neural Network.")
        .def("forward", &ELU::forward, py::arg("input"),
             "Perform a single forward pass through the ELU activation function.");

    LayerClass<Softmax>(m, "Softmax")
        .def(py::init<>(),
             "Initialize the Softmax activation function for use in a Neural Network.")
        .def("forward", &Softmax::forward, py::arg("input"),
             "Perform a single forward pass through the Softmax activation function.");

    // NeuralNetwork keeps pybind11's default holder, so each Python object owns its own network.
    // The layers property and getLayers share one getter. addLayer's none(false) rejects None
    // before NeuralNetwork::addLayer is reached, which matches makeNetwork's check on the list.
    py::class_<NeuralNetwork>(m, "NeuralNetwork",
                              "\nA simple feed-forward neural network built from Matrix layers.\n")
        .def(py::init(&makeNetwork), py::arg("layers"),
             "Initialize the Neural Network with a list of Layers.")
        .def("getLayers", &NeuralNetwork::getLayers)
        .def_property_readonly("layers", &NeuralNetwork::getLayers,
                               "Neural network layers to use in the forward pass and to optimize.")
        .def("addLayer", &NeuralNetwork::addLayer, py::arg("layer").none(false),
             "Add a layer to the end of the Neural Network.")
        .def("forward", &NeuralNetwork::forward, py::arg("input"),
             "Perform a forward pass through the entire Neural Network, through each Layer.")
        .def("getNetworkArchitecture", &NeuralNetwork::getNetworkArchitecture,
             "Get the full architecture of the Neural Network with each Layer specified.")
        .def("saveWeights", &NeuralNetwork::saveWeights, py::arg("path"),
             "Save the weight matrices and bias vectors of every Linear layer in the Neural "
             "Network to a .bin file.")
        .def("loadWeights", &NeuralNetwork::loadWeights, py::arg("path"),
             "Load the weight matrices and bias vectors of every Linear layer into the Neural "
             "Network from a .bin file.")
        .def("__repr__", &NeuralNetwork::toString);
}

}  // namespace tessaly::python
