// Argument checks shared by the moving filters and the Hessian analysis.
#include "arrayArguments.hpp"

#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace {

// Validates numpy arrays before kernels address their memory by linear index, and words the errors
// raised when one does not fit. A caller labels the argument with argumentName, takes extents from
// volumeExtents, and passes the resulting float count to requireLinearFloats for an input or to
// outputArray for an output. outputArray calls requireLinearFloats itself, after its own type and
// writability checks. The text helpers format shapes and strides for the messages, with a single
// value written as "(5,)" in Python's tuple style.
std::string tupleText(const py::ssize_t *values, py::ssize_t count) {
    std::ostringstream text;
    text << "(";
    for (py::ssize_t i = 0; i < count; ++i) {
        text << (i ? ", " : "") << values[i];
    }
    text << (count == 1 ? ",)" : ")");
    return text.str();
}

std::string shapeText(const py::array &array) {
    return tupleText(array.shape(), array.ndim());
}

std::string layoutText(const py::array &array) {
    return "shape " + shapeText(array) + " and strides " +
           tupleText(array.strides(), array.ndim());
}

}  // namespace

std::string argumentName(const char *function, const char *role, int position) {
    return std::string(function) + ": " + role + " (argument " + std::to_string(position) + ")";
}

// Takes the first three axes and ignores later ones: shape (4, 5, 6, 2) gives 4 x 5 x 6.
VolumeShape volumeExtents(const py::array &array, const std::string &name) {
    if (array.ndim() < 3) {
        throw std::invalid_argument(name + " must have at least 3 dimensions (z, y, x), got " +
                                    std::to_string(array.ndim()) + " with shape " +
                                    shapeText(array));
    }
    return {static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1)),
            static_cast<std::size_t>(array.shape(2))};
}

void requireLinearFloats(const py::array &array, const std::string &name,
                         std::size_t floatsNeeded) {
    if (!(array.flags() & py::array::c_style)) {
        throw std::invalid_argument(name + " must be C-contiguous, got " + layoutText(array) +
                                    "; pass numpy.ascontiguousarray(...) instead");
    }
    // The size counts elements, not bytes, and a surplus is accepted: 240 floats pass where 120
    // are needed.
    if (static_cast<std::size_t>(array.size()) < floatsNeeded) {
        throw std::invalid_argument(name + " must hold at least " + std::to_string(floatsNeeded) +
                                    " float32 values, got " + std::to_string(array.size()) +
                                    " with shape " + shapeText(array));
    }
}

py::array_t<float> outputArray(const OutputArray &output, const std::string &name,
                               std::size_t floatsNeeded) {
    const py::handle object = output.object;
    // check_ tests the object as it stands, so float64 or byte-swapped data stops here. It must
    // come before ensure, which would convert such data into a new array and hide the mismatch.
    if (!py::array_t<float>::check_(object)) {
        std::string got = py::str(py::type::handle_of(object).attr("__qualname__"));
        if (py::isinstance<py::array>(object)) {
            got = "an array of dtype " +
                  std::string(py::str(py::reinterpret_borrow<py::array>(object).dtype()));
        }
        throw py::type_error(name +
                             " must be a float32 numpy.ndarray in native byte order, got " + got +
                             "; results written to a converted copy would be lost");
    }
    // A subclass (a memory map, say) becomes a plain view of the same memory.
    py::array_t<float> array = py::array_t<float>::ensure(object);
    if (!array.writeable()) {
        throw std::invalid_argument(name + " is read-only; pass a writable float32 array");
    }
    requireLinearFloats(array, name, floatsNeeded);
    return array;
}
