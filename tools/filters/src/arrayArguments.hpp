// Argument checks that every operation shares. Each check raises a Python
// exception naming the argument, what it was and what was expected, and runs
// before anything is read or written.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "kernels/volumeShape.hpp"

// An output array exactly as the caller passed it. Outputs are never converted:
// a converted copy would receive the results and be freed with them.
struct OutputArray {
    pybind11::object object;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<OutputArray> {
    // The same type text as the float32 inputs, so every parameter reads alike
    // in the generated signature.
    using InputArray = array_t<float, array::forcecast>;
    PYBIND11_TYPE_CASTER(OutputArray, handle_type_name<InputArray>::name);

    bool load(handle src, bool) {
        value.object = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const OutputArray &src, return_value_policy, handle) {
        return src.object.inc_ref();
    }
};
}  // namespace detail
}  // namespace pybind11

// Names one argument in messages, e.g. "average: input volume (argument 1)".
std::string argumentName(const char *function, const char *role, int position);

// Extents of an array that is read as a volume: at least three dimensions.
VolumeShape volumeExtents(const pybind11::array &array, const std::string &name);

// An array addressed by linear index from its data pointer must be
// C-contiguous and hold at least floatsNeeded floats.
void requireLinearFloats(const pybind11::array &array, const std::string &name,
                         std::size_t floatsNeeded);

// The caller's own output array, checked: a native float32 ndarray (TypeError
// otherwise), writable, and addressable as floatsNeeded linear floats.
pybind11::array_t<float> outputArray(const OutputArray &output, const std::string &name,
                                     std::size_t floatsNeeded);
