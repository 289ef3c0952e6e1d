// The Var class as Python sees it. var_fast_paths.cpp then replaces some entries with direct
// paths that give the same results: the number slots of the arithmetic operators and negation,
// and the methods without arguments.
#include <pybind11/pybind11.h>
#include <pybind11/warnings.h>

#include <string>

#include "autodiff/Var.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

// Joins the count and a noun that agrees with it: 1 gives "1 node", 3 gives "3 nodes".
std::string nodes(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " node" : " nodes");
}

// A pass that stopped short says so: otherwise the weights upstream silently get no gradient.
void warnAboutStops(const BackwardStops& stops) {
    // Each kind of stop is reported in its own warning, and for one pass either, both or neither
    // may fire. A count of zero says nothing.
    if (stops.withUsesLeft > 0) {
        // one picks the singular pronouns, so a count of 1 reads "upstream of it" and a count of 2
        // reads "upstream of them".
        const bool one = stops.withUsesLeft == 1;
        // The suggested filter is a regular expression matched against the start of the message,
        // which is why its parentheses are escaped. If a filter turns this warning into an error,
        // warn throws and the check below never runs.
        py::warnings::warn(
            ("backward() stopped at " + nodes(stops.withUsesLeft) +
             " that received gradient but passed none on: each has recorded uses that this pass "
             "does not reach (a value computed for logging or a metric, even one since deleted, "
             "or another loss). Nothing upstream of " + (one ? "it" : "them") +
             ", weights included, got gradient through " + (one ? "it" : "them") +
             ". For the true gradient call ts.backward(loss) (import tessaly as ts), or detach() "
             "values computed only for logging. If a later backward() from those other uses "
             "completes the flow (several losses, a pass from each), this is expected: silence it "
             "with warnings.filterwarnings(\"ignore\", r\"backward\\(\\) stopped\").")
                .c_str(),
            PyExc_RuntimeWarning, 1);
    }
    // Unlike the stops above, these nodes had uses that an earlier pass consumed, so the message
    // points at a repeated backward() and not at uses outside the pass.
    if (stops.onConsumedUses > 0) {
        const bool one = stops.onConsumedUses == 1;
        py::warnings::warn(
            ("backward() ran over " + nodes(stops.onConsumedUses) +
             " whose uses an earlier pass had already consumed (a second backward() on the same "
             "graph?): " + (one ? "it" : "they") +
             " received gradient but passed none on. Clear the graph between passes (an "
             "optimizer's resetGrad(), or resetGradAndParents()), or call ts.backward(loss) "
             "(import tessaly as ts), which can run any number of times.")
                .c_str(),
            PyExc_RuntimeWarning, 1);
    }
}

// A root whose gradient is 0.0 has nothing to pass on: every gradient the pass adds is 0.0. The
// usual cause is a forgotten seed, which otherwise trains nothing without a word.
void warnAboutUnseededRoot() {
    // The caller decides when this applies; whenever it is called, the warning is issued as a
    // RuntimeWarning.
    py::warnings::warn(
        "backward() was called on a node whose gradient is 0.0, so every gradient it passes on "
        "is 0.0. Set the root's gradient first (loss.grad = 1.0), or call ts.backward(loss) "
        "(import tessaly as ts), which seeds it with 1.0.",
        PyExc_RuntimeWarning, 1);
}

}  // namespace

// Every definition on Var is made before useDirectVarPaths, which reads the bound methods'
// docstrings and then overrides the operator slots and the methods without arguments. The module
// calls this before the other binders so that their signatures can name Var.
void bindVar(py::module_& m) {
    // The default holder, std::unique_ptr<Var>, is the one var_fast_paths.cpp asserts on and
    // writes into when it builds result objects.
    py::class_<Var> var(m, "Var",
                        "\nA scalar value used for reverse-mode automatic differentiation.\n\n"
                        "Build expressions with Var objects, then call `backward()` on the final "
                        "output after setting its gradient to 1.0 to accumulate gradients.\n"
                        "Var supports basic arithmetic operations, exponential operations, "
                        "trigonometric functions, and activation functions.\n");
    // Overloads are tried in the order they are registered, so a Var argument matches the Var form
    // before the double form is tried. A Python int reaches the double form by conversion. Only
    // the double form of the reflected operators is bound, since Var op Var never needs them. For
    // example, 2.0 - a calls __rsub__, which computes 2.0 minus a through subtractFrom, and 2.0 /
    // a computes 2.0 divided by a through divideInto.
    var.def(py::init<double, bool>(), py::arg("initial"), py::arg("requires_grad") = true,
             "Create a Var with an initial value and optional gradient tracking.")
        .def_property("val", &Var::getVal, &Var::setVal, "Current value of the variable.")
        .def_property("grad", &Var::getGrad, &Var::setGrad, "Current gradient of the variable")
        .def("getVal", &Var::getVal)
        .def("setVal", &Var::setVal, py::arg("val"))
        .def("getGrad", &Var::getGrad)
        .def("setGrad", &Var::setGrad, py::arg("grad"))
        .def("add", py::overload_cast<const Var&>(&Var::add, py::const_), py::arg("other"),
             "Add another variable to the current variable.")
        .def("add", py::overload_cast<double>(&Var::add, py::const_), py::arg("other"),
             "Add a double to the current variable.")
        .def("__add__", py::overload_cast<const Var&>(&Var::add, py::const_), py::is_operator())
        .def("__add__", py::overload_cast<double>(&Var::add, py::const_), py::is_operator())
        .def("__radd__", py::overload_cast<double>(&Var::add, py::const_), py::is_operator())
        .def("subtract", py::overload_cast<const Var&>(&Var::subtract, py::const_), py::arg("other"),
             "Subtract another variable from the current variable.")
        .def("subtract", py::overload_cast<double>(&Var::subtract, py::const_), py::arg("other"),
             "Subtract a double from the current variable.")
        .def("__sub__", py::overload_cast<const Var&>(&Var::subtract, py::const_), py::is_operator())
        .def("__sub__", py::overload_cast<double>(&Var::subtract, py::const_), py::is_operator())
        .def("__rsub__", &Var::subtractFrom, py::is_operator())
        .def("multiply", py::overload_cast<const Var&>(&Var::multiply, py::const_), py::arg("other"),
             "Multiply another variable with the current variable.")
        .def("multiply", py::overload_cast<double>(&Var::multiply, py::const_), py::arg("other"),
             "Multiply a double with the current variable.")
        .def("__mul__", py::overload_cast<const Var&>(&Var::multiply, py::const_), py::is_operator())
        .def("__mul__", py::overload_cast<double>(&Var::multiply, py::const_), py::is_operator())
        .def("__rmul__", py::overload_cast<double>(&Var::multiply, py::const_), py::is_operator())
        .def("__neg__", &Var::negate, py::is_operator())
        .def("divide", py::overload_cast<const Var&>(&Var::divide, py::const_), py::arg("other"),
             "Divide another variable from the current variable.")
        .def("divide", py::overload_cast<double>(&Var::divide, py::const_), py::arg("other"),
             "Divide a double from the current variable.")
        .def("__truediv__", py::overload_cast<const Var&>(&Var::divide, py::const_),
             py::is_operator())
        .def("__truediv__", py::overload_cast<double>(&Var::divide, py::const_), py::is_operator())
        .def("__rtruediv__", &Var::divideInto, py::is_operator())
        .def("pow", &Var::pow, py::arg("power"),
             "Take the power of the current variable to an integer.")
        .def("__pow__", &Var::pow, py::arg("power"), py::is_operator());
    // The element-wise operations, in the table's order.
#define TESSALY_FUNCTION(Tag, name, summary, ...) \
    var.def(#name, &Var::name, summary " of the current variable.");
// Activations get "to the current variable" in their docstrings and, like the functions above,
// take no arguments.
#define TESSALY_ACTIVATION(Tag, name, summary, ...) \
    var.def(#name, &Var::name, summary " to the current variable.");
// An activation with a parameter takes it as a keyword argument whose default is the table's
// fallback value.
#define TESSALY_ACTIVATION_WITH(Tag, name, parameter, fallback, summary, ...) \
    var.def(#name, &Var::name, py::arg(#parameter) = fallback,           \
            summary " to the current variable.");
#include "autodiff/unary_operations.def"
    // detach and the table's methods without arguments are later replaced by direct descriptors,
    // which keep the docstrings given here.
    var
        .def("resetGradAndParents", &Var::resetGradAndParents,
             "Set the current gradient to 0.0 and clear any parent node references.")
        .def("noGrad", &Var::noGrad,
             "Disable gradient tracking and detach this variable from its parents.")
        .def("detach", &Var::detach,
             "Return a detached copy of this variable with no gradient history.")
        .def(
            "backward",
            [](const Var& self) {
                // Warnings come after the pass, so that one raised as an error leaves the
                // numbers what the pass made them.
                const bool unseeded = self.getGrad() == 0.0;
                // backward returns the counts that warnAboutStops reports. The seed was read
                // before this call, so the unseeded check depends only on the gradient the pass
                // started from.
                const BackwardStops stops = self.backward();
                // If a filter makes this warning an error, the exception leaves the lambda here
                // and the stops are not reported.
                if (unseeded) warnAboutUnseededRoot();
                warnAboutStops(stops);
            },
             "Perofrm backpropagation from the current variable, and accumulate gradients.")
        .def("__repr__", &Var::toString);
    // This call stays last. A later def of an operator method would, through the type's attribute
    // assignment, put the generic slot back over the direct one.
    useDirectVarPaths(m);
}

}  // namespace tessaly::python
