#pragma once

// Parameter types that name themselves in the signatures pybind11 writes, so that the stubs
// generated from those signatures (scripts/generate_stubs.py) say what a caller may pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tessaly::additions {

// Anything numpy can make an array of; the functions taking it convert and check it themselves.
class ArrayLike : public pybind11::object {
    static bool anything(PyObject*) { return true; }

public:
    PYBIND11_OBJECT_DEFAULT(ArrayLike, object, anything)
};

// A sequence whose items the function casts to T one by one.
template <typename T>
class Sequence : public pybind11::sequence {
    using sequence::sequence;
};

}  // namespace tessaly::additions

namespace pybind11::detail {

template <>
struct handle_type_name<tessaly::additions::ArrayLike> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike");
};

template <typename T>
struct handle_type_name<tessaly::additions::Sequence<T>> {
    static constexpr auto name =
        const_name("collections.abc.Sequence[") + make_caster<T>::name + const_name("]");
};

}  // namespace pybind11::detail
