// average and variance: check the three arrays, choose the loops for this CPU
// and this call, and run them.
#include <cstdint>
#include <stdexcept>

#include "kernelTarget.hpp"
#include "movingKernels.hpp"
#include "volumeOps.hpp"

namespace {

using FastKernel = void (*)(const float *, float *, const float *, VolumeShape, VolumeShape);
using SequentialKernel = void (*)(const UnalignedFloat *, UnalignedFloat *,
                                  const UnalignedFloat *, VolumeShape, VolumeShape);

// One filter's loops: the sequential ones and one vectorised version per
// target, all giving the same bits.
struct MovingFilter {
    SequentialKernel sequential;
    FastKernel sse2, avx2, avx512;
};

const MovingFilter averageFilter = {averageReference, averageSse2, averageAvx2, averageAvx512};
const MovingFilter varianceFilter = {varianceReference, varianceSse2, varianceAvx2,
                                     varianceAvx512};

FastKernel fastKernel(const MovingFilter &filter, KernelTarget target) {
    switch (target) {
        case KernelTarget::sse2:
            return filter.sse2;
        case KernelTarget::avx2:
            return filter.avx2;
        case KernelTarget::avx512:
            return filter.avx512;
        default:
            return nullptr;
    }
}

bool overlaps(const void *a, std::size_t aCount, const void *b, std::size_t bCount) {
    const std::uintptr_t aBegin = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t bBegin = reinterpret_cast<std::uintptr_t>(b);
    return aCount != 0 && bCount != 0 && aBegin < bBegin + bCount * sizeof(float) &&
           bBegin < aBegin + aCount * sizeof(float);
}

bool floatAligned(const void *data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
}

VolumeShape elementShape(const py::array &stElNumpy, const std::string &name) {
    const VolumeShape extents = volumeExtents(stElNumpy, name);
    for (const std::size_t extent : {extents.nz, extents.ny, extents.nx}) {
        if (extent % 2 == 0) {
            throw std::invalid_argument(name + " must have odd extents along z, y and x, got " +
                                        std::to_string(extents.nz) + " x " +
                                        std::to_string(extents.ny) + " x " +
                                        std::to_string(extents.nx));
        }
    }
    return extents;
}

void runMovingFilter(const char *function, const MovingFilter &filter,
                     const py::array_t<float, py::array::forcecast> &imInNumpy,
                     const OutputArray &imOuNumpy,
                     const py::array_t<float, py::array::forcecast> &stElNumpy) {
    const std::string inputName = argumentName(function, "input volume", 1);
    const std::string elementName = argumentName(function, "structuring element", 3);
    const VolumeShape volume = volumeExtents(imInNumpy, inputName);
    requireLinearFloats(imInNumpy, inputName, volume.count());
    const VolumeShape element = elementShape(stElNumpy, elementName);
    requireLinearFloats(stElNumpy, elementName, element.count());
    const std::string outputName = argumentName(function, "output volume", 2);
    const py::array_t<float> output = outputArray(imOuNumpy, outputName, volume.count());
    // Read as a volume like the input, though addressed with the input's extents.
    volumeExtents(output, outputName);
    const KernelTarget target = kernelTarget();

    const py::buffer_info imInBuf = imInNumpy.request();
    const py::buffer_info imOuBuf = output.request(true);
    const py::buffer_info stElBuf = stElNumpy.request();
    const void *imIn = imInBuf.ptr;
    void *imOu = imOuBuf.ptr;
    const void *stEl = stElBuf.ptr;
    // An output that shares memory with what is read makes later windows read
    // earlier results: only the sequential loops give those results. They also
    // serve arrays at byte offsets that are not float-aligned (NumPy passes
    // such views through unchanged), which the vectorised loops do not read.
    const bool shared = overlaps(imOu, volume.count(), imIn, volume.count()) ||
                        overlaps(imOu, volume.count(), stEl, element.count());
    const bool aligned = floatAligned(imIn) && floatAligned(imOu) && floatAligned(stEl);
    const FastKernel fast = shared || !aligned ? nullptr : fastKernel(filter, target);
    if (fast) {
        fast(static_cast<const float *>(imIn), static_cast<float *>(imOu),
             static_cast<const float *>(stEl), volume, element);
    } else {
        filter.sequential(static_cast<const UnalignedFloat *>(imIn),
                          static_cast<UnalignedFloat *>(imOu),
                          static_cast<const UnalignedFloat *>(stEl), volume, element);
    }
}

}  // namespace

void average(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
             py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("average", averageFilter, imInNumpy, imOuNumpy, stElNumpy);
}

void variance(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
              py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("variance", varianceFilter, imInNumpy, imOuNumpy, stElNumpy);
}
