// volumeOps.hessian: checked, then computed with the interpreter lock held.
#include "operations.hpp"
#include "volumeOps.hpp"

// Passes nine input arrays and twelve output arrays straight to hessianOperation; it returns
// nothing, so results come back through the output arrays. With forcecast, pybind11 converts an
// input of another dtype to a float32 array first, but the flag does not ask for contiguous
// memory, so a strided float32 view can arrive with its strides.
void hessian(py::array_t<float, py::array::forcecast> hzzNumpy,
             py::array_t<float, py::array::forcecast> hzyNumpy,
             py::array_t<float, py::array::forcecast> hzxNumpy,
             py::array_t<float, py::array::forcecast> hyzNumpy,
             py::array_t<float, py::array::forcecast> hyyNumpy,
             py::array_t<float, py::array::forcecast> hyxNumpy,
             py::array_t<float, py::array::forcecast> hxzNumpy,
             py::array_t<float, py::array::forcecast> hxyNumpy,
             py::array_t<float, py::array::forcecast> hxxNumpy, OutputArray valANumpy,
             OutputArray valBNumpy, OutputArray valCNumpy, OutputArray valAzNumpy,
             OutputArray valAyNumpy, OutputArray valAxNumpy, OutputArray valBzNumpy,
             OutputArray valByNumpy, OutputArray valBxNumpy, OutputArray valCzNumpy,
             OutputArray valCyNumpy, OutputArray valCxNumpy) {
    // The arguments match by position alone: the nine inputs share one type and so do the twelve
    // outputs, so two swapped names would still compile. Moving the by-value array handles passes
    // on their references without touching Python reference counts, and leaves the parameters
    // unusable after the call.
    hessianOperation<HoldLock>(
        std::move(hzzNumpy), std::move(hzyNumpy), std::move(hzxNumpy), std::move(hyzNumpy),
        std::move(hyyNumpy), std::move(hyxNumpy), std::move(hxzNumpy), std::move(hxyNumpy),
        std::move(hxxNumpy), std::move(valANumpy), std::move(valBNumpy), std::move(valCNumpy),
        std::move(valAzNumpy), std::move(valAyNumpy), std::move(valAxNumpy),
        std::move(valBzNumpy), std::move(valByNumpy), std::move(valBxNumpy),
        std::move(valCzNumpy), std::move(valCyNumpy), std::move(valCxNumpy));
}
