#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "network/NeuralNetwork.h"
#include "python/bindings.h"
#include "training/optimizers.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

constexpr const char* kResetGradDoc =
    "Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any "
    "parent node references.";

// The optimizer refers to the network it was given without owning it. The Python object of
// every bound optimizer is made as this subclass, which holds the network's Python object: the
// network lives as long as the optimizer, and the hold is a reference the collector can follow.
// (Being destroyed before the optimizer's own part is safe: no optimizer destructor touches
// the network.)
template <typename Concrete>
struct HoldsModel : Concrete {
    using Concrete::Concrete;
    py::object model;
};

// The constructor of `Concrete` from the learning rate, the network and the rest of its
// arguments, taking the hold on the network.
template <typename Concrete, typename... Rest>
auto holdingModel() {
    return py::init([](double learning_rate, NeuralNetwork& model, Rest... rest) {
        auto made = std::make_unique<HoldsModel<Concrete>>(learning_rate, model, rest...);
        // The network came from Python, so this finds its existing object.
        made->model = py::cast(&model, py::return_value_policy::reference);
        return made.release();
    });
}

// The hold of an optimizer object, or null for one whose constructor never ran.
template <typename Concrete>
py::object* heldModel(PyObject* self) {
    if (!py::detail::is_holder_constructed(self)) return nullptr;
    try {
        return &static_cast<HoldsModel<Concrete>&>(py::cast<Concrete&>(py::handle(self))).model;
    } catch (const py::cast_error&) {
        return nullptr;  // a Python subclass of two optimizers, this part never initialised
    }
}

// A network that stores its own optimizer makes a cycle; visiting the hold lets the collector
// find it, and clearing the hold breaks it.
template <typename Concrete>
int visitModel(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (py::object* model = heldModel<Concrete>(self)) Py_VISIT(model->ptr());
    return 0;
}

template <typename Concrete>
int releaseModel(PyObject* self) {
    if (py::object* model = heldModel<Concrete>(self)) {
        py::object released = std::move(*model);  // emptied before the network can go
    }
    return 0;
}

template <typename Concrete>
py::custom_type_setup collectorSeesTheModel() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        heap_type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        heap_type->ht_type.tp_traverse = visitModel<Concrete>;
        heap_type->ht_type.tp_clear = releaseModel<Concrete>;
    });
}

// A bound optimizer class, its objects made with the hold and seen by the collector.
template <typename Concrete>
using OptimizerClass = py::class_<Concrete, Optimizer, HoldsModel<Concrete>>;

template <typename Concrete>
OptimizerClass<Concrete> optimizerClass(py::module_& m, const char* name, const char* doc) {
    return OptimizerClass<Concrete>(m, name, collectorSeesTheModel<Concrete>(), doc);
}

// Registers the members every concrete optimizer shares, after its constructor.
template <typename Class>
void bindStep(Class& cls, const char* optimize_doc) {
    cls.def("optimize", &Optimizer::optimize, optimize_doc)
        .def("resetGrad", &Optimizer::resetGrad, kResetGradDoc);
}

}  // namespace

void bindOptimizers(py::module_& m) {
    py::class_<Optimizer>(m, "Optimizer", "\nBase class for all optimizers for a Neural Network.\n")
        .def("optimize", &Optimizer::optimize,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "once gradients have been accumulated through backpropagation.")
        .def("resetGrad", &Optimizer::resetGrad, kResetGradDoc);

    auto gradient_descent = optimizerClass<GradientDescentOptimizer>(
        m, "GradientDescentOptimizer",
        "\nGradient descent optimizer for a Neural Network to update weight matrices and bias "
        "vectors.\n");
    gradient_descent.def(holdingModel<GradientDescentOptimizer>(), py::arg("learning_rate"),
                         py::arg("model"),
                         "Intiialize the Gradient Descent optimizer with a learning rate and the "
                         "Neural Network model to optimize.");
    bindStep(gradient_descent,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Gradient Descent algorithm once gradients have been accumulated through "
             "backpropagation.");

    auto sgd = optimizerClass<SGDOptimizer>(
        m, "SGDOptimizer",
        "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n");
    sgd.def(holdingModel<SGDOptimizer, double, double>(), py::arg("learning_rate"),
            py::arg("model"), py::arg("momentum") = 0.0, py::arg("weight_decay") = 0.0,
            "Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the "
            "Neural Network model to optimize, momentum, and weight decay.");
    bindStep(sgd,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Stochastic Gradient Descent (SGD) algorithm once gradients have been "
             "accumulated through backpropagation.");

    auto adagrad = optimizerClass<AdagradOptimizer>(m, "AdagradOptimizer",
                                                    "\nAdagrad optimizer for a Neural Network.\n");
    adagrad.def(holdingModel<AdagradOptimizer, double>(), py::arg("learning_rate"),
                py::arg("model"), py::arg("epsilon") = 1e-8,
                "Initialize the Adagrad optimizer with a learning rate, the Neural Network model "
                "to optimize, and epsilon.");
    bindStep(adagrad,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Adagrad algorithm once gradients have been accumulated through "
             "backpropagation.");

    auto rmsprop = optimizerClass<RMSPropOptimizer>(m, "RMSPropOptimizer",
                                                    "\nRMSProp optimizer for a Neural Network.\n");
    rmsprop.def(holdingModel<RMSPropOptimizer, double, double>(), py::arg("learning_rate"),
                py::arg("model"), py::arg("decay_rate") = 0.9, py::arg("epsilon") = 1e-8,
                "Initialize the RMSProp optimizer with a learning rate, the Neural Network model "
                "to optimize, decay rate, and epsilon.");
    bindStep(rmsprop,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the RMSProp algorithm once gradients have been accumulated through "
             "backpropagation.");

    auto adam = optimizerClass<AdamOptimizer>(m, "AdamOptimizer",
                                              "\nAdam optimizer for a Neural Network.\n");
    adam.def(holdingModel<AdamOptimizer, double, double, double>(), py::arg("learning_rate"),
             py::arg("model"), py::arg("beta1") = 0.9, py::arg("beta2") = 0.999,
             py::arg("epsilon") = 1e-8,
             "Initialize the Adam optimizer with a learning rate, the Neural Network model to "
             "optimize, beta1, beta2, and epsilon.");
    bindStep(adam,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Adam algorithm once gradients have been accumulated through "
             "backpropagation.");

    auto adamw = optimizerClass<AdamWOptimizer>(m, "AdamWOptimizer",
                                                "\nAdamW optimizer for a Neural Network.\n");
    adamw.def(holdingModel<AdamWOptimizer, double, double, double, double>(),
              py::arg("learning_rate"), py::arg("model"), py::arg("beta1") = 0.9,
              py::arg("beta2") = 0.999, py::arg("epsilon") = 1e-8, py::arg("weight_decay") = 0.0,
              "Initialize the AdamW optimizer with a learning rate, the Neural Network model to "
              "optimize, beta1, beta2, epsilon, and weight decay.");
    bindStep(adamw,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the AdamW algorithm once gradients have been accumulated through "
             "backpropagation.");
}

}  // namespace tessaly::python
