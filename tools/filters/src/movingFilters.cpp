// average and variance: check the three arrays, choose the loops for this CPU
// and this call, and run them.
#include <cstdint>
#include <stdexcept>

#include "kernelTarget.hpp"
#include "movingKernels.hpp"
#include "volumeOps.hpp"

namespace {

using MovingKernel = void (*)(const float *, float *, const float *, VolumeShape, VolumeShape);

// The filters of each target; every pair gives the same bits.
struct MovingKernels {
    MovingKernel average;
    MovingKernel variance;
};

MovingKernels movingKernels(KernelTarget target) {
    switch (target) {
        case KernelTarget::sse2:
            return {averageSse2, varianceSse2};
        case KernelTarget::avx2:
            return {averageAvx2, varianceAvx2};
        case KernelTarget::avx512:
            return {averageAvx512, varianceAvx512};
        default:
            return {averageReference, varianceReference};
    }
}

bool overlaps(const float *a, std::size_t aCount, const float *b, std::size_t bCount) {
    const std::uintptr_t aBegin = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t bBegin = reinterpret_cast<std::uintptr_t>(b);
    return aCount != 0 && bCount != 0 && aBegin < bBegin + bCount * sizeof(float) &&
           bBegin < aBegin + aCount * sizeof(float);
}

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

void runMovingFilter(const char *function, MovingKernel MovingKernels::*kernel,
                     const py::array_t<float, py::array::forcecast> &imInNumpy,
                     const OutputArray &imOuNumpy,
                     const py::array_t<float, py::array::forcecast> &stElNumpy) {
    const std::string inputName = argumentName(function, "input volume", 1);
    const std::string elementName = argumentName(function, "structuring element", 3);
    const Extents volume = volumeExtents(imInNumpy, inputName);
    requireLinearFloats(imInNumpy, inputName, volume.count());
    const VolumeShape element = elementShape(stElNumpy, elementName);
    requireLinearFloats(stElNumpy, elementName, element.nz * element.ny * element.nx);
    const std::string outputName = argumentName(function, "output volume", 2);
    const py::array_t<float> output = outputArray(imOuNumpy, outputName, volume.count());
    // Read as a volume like the input, though addressed with the input's extents.
    volumeExtents(output, outputName);
    const KernelTarget target = kernelTarget();

    const py::buffer_info imInBuf = imInNumpy.request();
    const py::buffer_info imOuBuf = output.request(true);
    const py::buffer_info stElBuf = stElNumpy.request();
    const float *imIn = static_cast<const float *>(imInBuf.ptr);
    float *imOu = static_cast<float *>(imOuBuf.ptr);
    const float *stEl = static_cast<const float *>(stElBuf.ptr);
    // An output that shares memory with what is read makes later windows read
    // earlier results: only the sequential loops give those results.
    const std::size_t elementCount = element.nz * element.ny * element.nx;
    const bool shared = overlaps(imOu, volume.count(), imIn, volume.count()) ||
                        overlaps(imOu, volume.count(), stEl, elementCount);
    const MovingKernels kernels = movingKernels(shared ? KernelTarget::reference : target);
    (kernels.*kernel)(imIn, imOu, stEl, {volume.nz, volume.ny, volume.nx}, element);
}

}  // namespace

void average(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
             py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("average", &MovingKernels::average, imInNumpy, imOuNumpy, stElNumpy);
}

void variance(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
              py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("variance", &MovingKernels::variance, imInNumpy, imOuNumpy, stElNumpy);
}
