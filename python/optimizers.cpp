#include <pybind11/pybind11.h>

#include "network/NeuralNetwork.h"
#include "python/bindings.h"
#include "training/optimizers.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

constexpr const char* kResetGradDoc =
    "Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any "
    "parent node references.";

// The optimizer refers to the network it was given; keep that network alive for as long as
// the optimizer (argument 1 is self, 2 the learning rate, 3 the model).
using KeepModelAlive = py::keep_alive<1, 3>;

// That hold is a keep-alive patient, which the garbage collector does not see by itself: a model
// that stores its own optimizer would make a cycle it could never free. Traversing the patients
// lets the collector find such a cycle, and clearing them breaks it.
int visitModel(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return py::detail::with_internals([&](py::detail::internals& internals) {
        const auto found = internals.patients.find(self);
        if (found == internals.patients.end()) return 0;
        for (PyObject* patient : found->second) Py_VISIT(patient);
        return 0;
    });
}

int releaseModel(PyObject* self) {
    if (reinterpret_cast<py::detail::instance*>(self)->has_patients)
        py::detail::clear_patients(self);
    return 0;
}

py::custom_type_setup collectorSeesTheModel() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        heap_type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        heap_type->ht_type.tp_traverse = visitModel;
        heap_type->ht_type.tp_clear = releaseModel;
    });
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

    py::class_<GradientDescentOptimizer, Optimizer> gradient_descent(
        m, "GradientDescentOptimizer", collectorSeesTheModel(),
        "\nGradient descent optimizer for a Neural Network to update weight matrices and bias "
        "vectors.\n");
    gradient_descent.def(py::init<double, NeuralNetwork&>(), py::arg("learning_rate"),
                         py::arg("model"), KeepModelAlive(),
                         "Intiialize the Gradient Descent optimizer with a learning rate and the "
                         "Neural Network model to optimize.");
    bindStep(gradient_descent,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Gradient Descent algorithm once gradients have been accumulated through "
             "backpropagation.");

    py::class_<SGDOptimizer, Optimizer> sgd(
        m, "SGDOptimizer", collectorSeesTheModel(),
        "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n");
    sgd.def(py::init<double, NeuralNetwork&, double, double>(), py::arg("learning_rate"),
            py::arg("model"), py::arg("momentum") = 0.0, py::arg("weight_decay") = 0.0,
            KeepModelAlive(),
            "Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the "
            "Neural Network model to optimize, momentum, and weight decay.");
    bindStep(sgd,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Stochastic Gradient Descent (SGD) algorithm once gradients have been "
             "accumulated through backpropagation.");

    py::class_<AdagradOptimizer, Optimizer> adagrad(m, "AdagradOptimizer", collectorSeesTheModel(),
                                                    "\nAdagrad optimizer for a Neural Network.\n");
    adagrad.def(py::init<double, NeuralNetwork&, double>(), py::arg("learning_rate"),
                py::arg("model"), py::arg("epsilon") = 1e-8, KeepModelAlive(),
                "Initialize the Adagrad optimizer with a learning rate, the Neural Network model "
                "to optimize, and epsilon.");
    bindStep(adagrad,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Adagrad algorithm once gradients have been accumulated through "
             "backpropagation.");

    py::class_<RMSPropOptimizer, Optimizer> rmsprop(m, "RMSPropOptimizer", collectorSeesTheModel(),
                                                    "\nRMSProp optimizer for a Neural Network.\n");
    rmsprop.def(py::init<double, NeuralNetwork&, double, double>(), py::arg("learning_rate"),
                py::arg("model"), py::arg("decay_rate") = 0.9, py::arg("epsilon") = 1e-8,
                KeepModelAlive(),
                "Initialize the RMSProp optimizer with a learning rate, the Neural Network model "
                "to optimize, decay rate, and epsilon.");
    bindStep(rmsprop,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the RMSProp algorithm once gradients have been accumulated through "
             "backpropagation.");

    py::class_<AdamOptimizer, Optimizer> adam(m, "AdamOptimizer", collectorSeesTheModel(),
                                              "\nAdam optimizer for a Neural Network.\n");
    adam.def(py::init<double, NeuralNetwork&, double, double, double>(), py::arg("learning_rate"),
             py::arg("model"), py::arg("beta1") = 0.9, py::arg("beta2") = 0.999,
             py::arg("epsilon") = 1e-8, KeepModelAlive(),
             "Initialize the Adam optimizer with a learning rate, the Neural Network model to "
             "optimize, beta1, beta2, and epsilon.");
    bindStep(adam,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the Adam algorithm once gradients have been accumulated through "
             "backpropagation.");

    py::class_<AdamWOptimizer, Optimizer> adamw(m, "AdamWOptimizer", collectorSeesTheModel(),
                                                "\nAdamW optimizer for a Neural Network.\n");
    adamw.def(py::init<double, NeuralNetwork&, double, double, double, double>(),
              py::arg("learning_rate"), py::arg("model"), py::arg("beta1") = 0.9,
              py::arg("beta2") = 0.999, py::arg("epsilon") = 1e-8, py::arg("weight_decay") = 0.0,
              KeepModelAlive(),
              "Initialize the AdamW optimizer with a learning rate, the Neural Network model to "
              "optimize, beta1, beta2, epsilon, and weight decay.");
    bindStep(adamw,
             "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
             "using the AdamW algorithm once gradients have been accumulated through "
             "backpropagation.");
}

}  // namespace tessaly::python
