// average and variance: check the three arrays, then run a moving filter over them.
#include <stdexcept>

#include "movingKernels.hpp"
#include "volumeOps.hpp"

namespace {

using MovingKernel = void (*)(const UnalignedFloat *, UnalignedFloat *, const UnalignedFloat *,
                             VolumeShape, VolumeShape);

VolumeShape elementShape(const py::array &stElNumpy, const std::string &name) {
    const Extents extents = volumeExtents(stElNumpy, name);
    for (const std::size_t extent : {extents.nz, extents.ny, extents.nx}) {
        if (extent % 2 == 0) {
            throw std::invalid_argument(name + " must have odd extents along z, y and x, got " +
                                        std::to_string(extents.nz) + " x " +
                                        std::to_string(extents.ny) + " x " +
                                        std::to_string(extents.nx));
        }
    }
    return {extents.nz, extents.ny, extents.nx};
}

void runMovingFilter(const char *function, MovingKernel kernel,
                     const py::array_t<float, py::array::forcecast> &imInNumpy,
                     const OutputArray &imOuNumpy,
                     const py::array_t<float, py::array::forcecast> &stElNumpy) {
    const std::string inputName = argumentName(function, "input volume", 1);
    const std::string elementName = argumentName(function, "structuring element", 3);
    const Extents volume = volumeExtents(imInNumpy, inputName);
    requireCContiguous(imInNumpy, inputName);
    // A zero extent past the third leaves the array empty whatever the first three say.
    requireFloats(imInNumpy, inputName, volume.count());
    const VolumeShape element = elementShape(stElNumpy, elementName);
    requireCContiguous(stElNumpy, elementName);
    requireFloats(stElNumpy, elementName, element.nz * element.ny * element.nx);
    const py::array_t<float> output =
        outputArray(imOuNumpy, argumentName(function, "output volume", 2), volume.count());

    const py::buffer_info imInBuf = imInNumpy.request();
    const py::buffer_info imOuBuf = output.request(true);
    const py::buffer_info stElBuf = stElNumpy.request();
    kernel(static_cast<const UnalignedFloat *>(imInBuf.ptr),
           static_cast<UnalignedFloat *>(imOuBuf.ptr),
           static_cast<const UnalignedFloat *>(stElBuf.ptr), {volume.nz, volume.ny, volume.nx},
           element);
}

}  // namespace

void average(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
             py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("average", averageReference, imInNumpy, imOuNumpy, stElNumpy);
}

void variance(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
              py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("variance", varianceReference, imInNumpy, imOuNumpy, stElNumpy);
}
