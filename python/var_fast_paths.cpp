// Scalar expressions are built one Python call at a time, so what a call costs before it reaches
// the operation dominates. Two direct paths skip the generic overload dispatch for the hottest
// calls, with the same results and the same docstrings:
// - the number slots (`a + b`, `a * 2.0`, `-a`, ...) handle Var with Var and Var with float
//   themselves and hand every other operand to the bound operator methods;
// - the functions without arguments (`a.tanh()`, `a.exp()`, ...) become plain method
//   descriptors calling the operation.
#include <pybind11/pybind11.h>
#include <pybind11/warnings.h>

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "autodiff/Var.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tessaly::python {

namespace {

PyTypeObject* varType = nullptr;

// The Var held by an instance of Var or of a subclass (an owned value or a view of a matrix
// entry); null when its constructor never ran.
const Var* heldVar(PyObject* object) {
    return reinterpret_cast<py::detail::instance*>(object)->get_value_and_holder().value_ptr<Var>();
}

// Whether objects of exactly the Var type keep their Var in the binding library's simple layout
// (a value pointer, then its holder), checked once when the module starts.
bool simpleLayout = false;

// The Var of an object of exactly the Var type, or null for anything else: subclasses and
// objects whose constructor never ran take the bound methods.
const Var* exactVar(PyObject* object) {
    if (Py_TYPE(object) != varType) return nullptr;
    if (simpleLayout)
        return static_cast<const Var*>(
            reinterpret_cast<py::detail::instance*>(object)->simple_value_holder[0]);
    return heldVar(object);
}

// What newVarObject and exactVar take from the binding library, checked when it is compiled; the
// pin on its version (pyproject.toml, CMakeLists.txt) names the releases this was checked with.
static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 1,
              "Var's direct paths lay out instances as pybind11 3.1 does: check them against the "
              "new version (tests/python/test_var_layout.py) before moving the pin");
static_assert(std::is_same_v<py::class_<Var>::holder_type, std::unique_ptr<Var>> &&
                  sizeof(std::unique_ptr<Var>) == sizeof(void*) &&
                  py::detail::instance_simple_holder_in_ptrs() >= 1 &&
                  std::is_trivially_copyable_v<py::detail::instance>,
              "Var's holder no longer fits the simple layout that newVarObject writes");

// A new Var object owning `var`, laid out as the binding library lays out a returned value, without
// its lookups of the type's layout. Nor is it entered in the library's table of live instances,
// which serves only to hand back an existing object for a pointer or reference: results are
// always new objects, and an object not entered is simply not looked for when it goes.
PyObject* newVarObject(Var&& var) {
    if (!simpleLayout) return py::cast(std::move(var)).release().ptr();
    auto value = std::make_unique<Var>(std::move(var));
    PyObject* object = varType->tp_alloc(varType, 0);  // zeroed: no flags set, no weak references
    if (object == nullptr) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    instance->owned = true;
    instance->simple_layout = true;
    instance->simple_value_holder[0] = value.get();
    new (&instance->simple_value_holder[1]) std::unique_ptr<Var>(std::move(value));
    instance->simple_holder_constructed = true;
    return object;
}

// Whether newVarObject makes, byte for byte, the object the binding library makes for a returned
// Var, but for the addresses and the entry in its table of live instances. Checked once when the
// module starts, before the direct results are on.
bool libraryLaysOutVarAsAssumed() {
    if (varType->tp_basicsize != static_cast<Py_ssize_t>(sizeof(py::detail::instance)))
        return false;
    py::object theirs = py::cast(Var(0.0, false));
    simpleLayout = true;
    py::object ours = py::reinterpret_steal<py::object>(newVarObject(Var(0.0, false)));
    simpleLayout = false;
    if (!ours) throw py::error_already_set();
    py::detail::instance expected;
    py::detail::instance made;
    std::memcpy(&expected, theirs.ptr(), sizeof expected);
    std::memcpy(&made, ours.ptr(), sizeof made);
    auto* holder = reinterpret_cast<std::unique_ptr<Var>*>(&expected.simple_value_holder[1]);
    if (!expected.simple_layout || !expected.simple_instance_registered ||
        expected.simple_value_holder[0] != holder->get())
        return false;
    expected.ob_base = made.ob_base;  // the reference counts
    expected.simple_value_holder[0] = made.simple_value_holder[0];
    expected.simple_value_holder[1] = made.simple_value_holder[1];
    expected.simple_instance_registered = false;
    return std::memcmp(&expected, &made, sizeof made) == 0;
}

// The new Var that `make` computes, as a Python object. These paths are entered from the
// interpreter directly, not through the binding library's dispatcher, so they translate its
// exceptions the way the dispatcher does (std::bad_alloc to MemoryError, a pending Python error
// restored): an exception that left a C slot would terminate the interpreter.
template <typename Make>
PyObject* resultOf(Make&& make) {
    try {
        return newVarObject(make());
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Calls the special method `name` found on the type of `self`, or answers NotImplemented
// when the type has none.
PyObject* callSpecial(PyObject* self, const char* name, PyObject* other) {
    PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name);
    if (method == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject* result = PyObject_CallFunctionObjArgs(method, self, other, nullptr);
    Py_DECREF(method);
    return result;
}

// What the interpreter's generic slot does with `name` and its reflected twin: try the left
// operand's method, then the right one's (first, if the right type is a subclass), answering
// NotImplemented when neither applies. `slot` is the function now in the type's slot.
PyObject* boundMethods(PyObject* left, PyObject* right, binaryfunc slot,
                       binaryfunc PyNumberMethods::*field, const char* name, const char* rname) {
    auto hasSlot = [&](PyObject* object) {
        PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
        return number != nullptr && number->*field == slot;
    };
    bool tryRight = !Py_IS_TYPE(left, Py_TYPE(right)) && hasSlot(right);
    if (hasSlot(left)) {
        if (tryRight && PyType_IsSubtype(Py_TYPE(right), Py_TYPE(left))) {
            PyObject* result = callSpecial(right, rname, left);
            if (result != Py_NotImplemented) return result;
            Py_DECREF(result);
            tryRight = false;
        }
        PyObject* result = callSpecial(left, name, right);
        if (result != Py_NotImplemented || Py_IS_TYPE(right, Py_TYPE(left))) return result;
        Py_DECREF(result);
    }
    if (tryRight) return callSpecial(right, rname, left);
    Py_RETURN_NOTIMPLEMENTED;
}

// The four arithmetic operators: the operation for Var op Var and Var op float, the reflected
// form for float op Var, and the special-method names the bound methods go by.
struct Add {
    static constexpr binaryfunc PyNumberMethods::*slot = &PyNumberMethods::nb_add;
    static constexpr const char* name = "__add__";
    static constexpr const char* reflectedName = "__radd__";
    template <typename Other>
    static Var apply(const Var& self, const Other& other) { return self.add(other); }
    static Var applyReflected(const Var& self, double other) { return self.add(other); }
};

struct Subtract {
    static constexpr binaryfunc PyNumberMethods::*slot = &PyNumberMethods::nb_subtract;
    static constexpr const char* name = "__sub__";
    static constexpr const char* reflectedName = "__rsub__";
    template <typename Other>
    static Var apply(const Var& self, const Other& other) { return self.subtract(other); }
    static Var applyReflected(const Var& self, double other) { return self.subtractFrom(other); }
};

struct Multiply {
    static constexpr binaryfunc PyNumberMethods::*slot = &PyNumberMethods::nb_multiply;
    static constexpr const char* name = "__mul__";
    static constexpr const char* reflectedName = "__rmul__";
    template <typename Other>
    static Var apply(const Var& self, const Other& other) { return self.multiply(other); }
    static Var applyReflected(const Var& self, double other) { return self.multiply(other); }
};

struct Divide {
    static constexpr binaryfunc PyNumberMethods::*slot = &PyNumberMethods::nb_true_divide;
    static constexpr const char* name = "__truediv__";
    static constexpr const char* reflectedName = "__rtruediv__";
    template <typename Other>
    static Var apply(const Var& self, const Other& other) { return self.divide(other); }
    static Var applyReflected(const Var& self, double other) { return self.divideInto(other); }
};

template <typename Operator>
PyObject* numberSlot(PyObject* left, PyObject* right) {
    if (const Var* self = exactVar(left)) {
        if (const Var* other = exactVar(right))
            return resultOf([&] { return Operator::apply(*self, *other); });
        if (PyFloat_CheckExact(right))
            return resultOf([&] { return Operator::apply(*self, PyFloat_AS_DOUBLE(right)); });
    } else if (PyFloat_CheckExact(left)) {
        if (const Var* self = exactVar(right))
            return resultOf([&] { return Operator::applyReflected(*self, PyFloat_AS_DOUBLE(left)); });
    }
    return boundMethods(left, right, numberSlot<Operator>, Operator::slot, Operator::name,
                        Operator::reflectedName);
}

PyObject* negative(PyObject* operand) {
    if (const Var* self = exactVar(operand))
        return resultOf([&] { return self->negate(); });
    PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(operand)), "__neg__");
    if (method == nullptr) return nullptr;
    PyObject* result = PyObject_CallOneArg(method, operand);
    Py_DECREF(method);
    return result;
}

template <Var (Var::*operation)() const>
PyObject* callWithoutArguments(PyObject* self, PyObject*) {
    const Var* exact = exactVar(self);
    const Var* var = exact != nullptr ? exact : heldVar(self);
    if (var == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Var instance was not initialized");
        return nullptr;
    }
    return resultOf([&] { return (var->*operation)(); });
}

template <Var (Var::*operation)() const>
PyMethodDef withoutArguments(const char* name) {
    return {name, callWithoutArguments<operation>, METH_NOARGS, nullptr};
}

// Replaces each bound method by a descriptor that calls the operation directly and carries the
// bound method's docstring; the class dictionary keeps its order.
void useDirectMethods() {
    static PyMethodDef methods[] = {
#define TESSALY_FUNCTION(Tag, name, ...) withoutArguments<&Var::name>(#name),
#define TESSALY_ACTIVATION(Tag, name, ...) withoutArguments<&Var::name>(#name),
#define TESSALY_ACTIVATION_WITH(...)
#include "autodiff/unary_operations.def"
        withoutArguments<&Var::detach>("detach"),
    };
    py::handle type(reinterpret_cast<PyObject*>(varType));
    for (PyMethodDef& method : methods) {
        // The definition must outlive the type, and so must its docstring.
        static std::deque<std::string> docstrings;
        docstrings.push_back(py::str(type.attr(method.ml_name).attr("__doc__")));
        method.ml_doc = docstrings.back().c_str();
        type.attr(method.ml_name) =
            py::reinterpret_steal<py::object>(PyDescr_NewMethod(varType, &method));
    }
}

}  // namespace

void useDirectVarPaths(py::module_& m) {
    varType = reinterpret_cast<PyTypeObject*>(m.attr("Var").ptr());
    simpleLayout = libraryLaysOutVarAsAssumed();
    if (!simpleLayout)
        py::warnings::warn(
            "Var's operators take the binding library's generic path: this pybind11 lays out "
            "instances unlike the version _tessaly was checked with",
            PyExc_RuntimeWarning);
    PyNumberMethods* slots = varType->tp_as_number;
    slots->nb_add = numberSlot<Add>;
    slots->nb_subtract = numberSlot<Subtract>;
    slots->nb_multiply = numberSlot<Multiply>;
    slots->nb_true_divide = numberSlot<Divide>;
    slots->nb_negative = negative;
    useDirectMethods();
}

}  // namespace tessaly::python
