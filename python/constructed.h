#pragma once

// An instance whose constructor never ran holds no object: `Var.__new__(Var)`, or a subclass
// whose __init__ uses self before calling the base __init__. The binding library would hand the
// method a null or stale pointer. Every argument of a class bound here, self included, is
// checked on the way in and refused with TypeError. Included by every file that binds or takes
// these classes, before it uses them, so that all of them see the same casters.
#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

#include "matrix/Matrix.h"
#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/activations.h"
#include "training/optimizers.h"

namespace tessaly::python {

// Whether `source`, if it is an instance of the class bound for `type`, holds its object: an
// owned one, or a view of one inside another (a matrix entry, a layer's W).
inline bool holdsObject(pybind11::handle source, const std::type_info& type) {
    namespace detail = pybind11::detail;
    const detail::type_info* bound = detail::get_type_info(type);
    if (bound == nullptr || !PyObject_TypeCheck(source.ptr(), bound->type)) return true;
    // The instance's own value: a Linear checked as a Layer is still one object.
    auto* instance = reinterpret_cast<detail::instance*>(source.ptr());
    return instance->get_value_and_holder().value_ptr() != nullptr;
}

// Raises TypeError unless `source` holds its object.
inline void requireObject(pybind11::handle source, const std::type_info& type) {
    if (!holdsObject(source, type)) {
        throw pybind11::type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                                   " object is not initialized: its __init__ never ran");
    }
}

template <typename Class>
class ConstructedOnly : public pybind11::detail::type_caster_base<Class> {
public:
    bool load(pybind11::handle source, bool convert) {
        requireObject(source, typeid(Class));
        return pybind11::detail::type_caster_base<Class>::load(source, convert);
    }
};

}  // namespace tessaly::python

#define TESSALY_CONSTRUCTED_ONLY(Class)                                                         \
    template <>                                                                                 \
    class pybind11::detail::type_caster<Class> : public tessaly::python::ConstructedOnly<Class> {};

TESSALY_CONSTRUCTED_ONLY(tessaly::Var)
TESSALY_CONSTRUCTED_ONLY(tessaly::Matrix)
TESSALY_CONSTRUCTED_ONLY(tessaly::Layer)
TESSALY_CONSTRUCTED_ONLY(tessaly::Linear)
TESSALY_CONSTRUCTED_ONLY(tessaly::ReLU)
TESSALY_CONSTRUCTED_ONLY(tessaly::LeakyReLU)
TESSALY_CONSTRUCTED_ONLY(tessaly::Sigmoid)
TESSALY_CONSTRUCTED_ONLY(tessaly::Tanh)
TESSALY_CONSTRUCTED_ONLY(tessaly::SiLU)
TESSALY_CONSTRUCTED_ONLY(tessaly::ELU)
TESSALY_CONSTRUCTED_ONLY(tessaly::Softmax)
TESSALY_CONSTRUCTED_ONLY(tessaly::NeuralNetwork)
TESSALY_CONSTRUCTED_ONLY(tessaly::Optimizer)
TESSALY_CONSTRUCTED_ONLY(tessaly::GradientDescentOptimizer)
TESSALY_CONSTRUCTED_ONLY(tessaly::SGDOptimizer)
TESSALY_CONSTRUCTED_ONLY(tessaly::AdagradOptimizer)
TESSALY_CONSTRUCTED_ONLY(tessaly::RMSPropOptimizer)
TESSALY_CONSTRUCTED_ONLY(tessaly::AdamOptimizer)
TESSALY_CONSTRUCTED_ONLY(tessaly::AdamWOptimizer)

#undef TESSALY_CONSTRUCTED_ONLY
