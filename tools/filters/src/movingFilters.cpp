// average and variance: check the three arrays, choose the loops for this CPU
// and this call, and run them.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "movingKernels.hpp"
#include "volumeOps.hpp"

namespace {

using MovingKernel = void (*)(const float *, float *, const float *, VolumeShape, VolumeShape);

// One way to compute both filters; every one gives the same bits.
struct MovingTarget {
    const char *name;
    MovingKernel average;
    MovingKernel variance;
    bool (*supported)();
};

bool always() { return true; }
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
bool hasAvx512() { return __builtin_cpu_supports("avx512f"); }

// From the slowest to the fastest. "reference" is the plain sequential loops.
const MovingTarget targets[] = {
    {"reference", averageReference, varianceReference, always},
    {"sse2", averageSse2, varianceSse2, always},
    {"avx2", averageAvx2, varianceAvx2, hasAvx2},
    {"avx512", averageAvx512, varianceAvx512, hasAvx512},
};

std::string targetNames() {
    std::string names;
    for (const MovingTarget &target : targets) names += std::string(names.empty() ? "" : ", ") + target.name;
    return names;
}

// The fastest target this CPU runs, unless VOLUMEOPS_SIMD names one (a switch for
// tests and benchmarks, not a documented setting).
const MovingTarget &chooseTarget() {
    __builtin_cpu_init();
    const char *forced = std::getenv("VOLUMEOPS_SIMD");
    if (forced != nullptr && *forced != '\0') {
        for (const MovingTarget &target : targets) {
            if (std::string(forced) != target.name) continue;
            if (!target.supported()) {
                throw std::runtime_error(std::string("VOLUMEOPS_SIMD=") + forced +
                                         " asks for instructions that this CPU lacks");
            }
            return target;
        }
        throw std::runtime_error(std::string("VOLUMEOPS_SIMD=") + forced +
                                 " is not a known target; use one of " + targetNames() +
                                 " or leave it unset");
    }
    const MovingTarget *best = &targets[0];
    for (const MovingTarget &target : targets) {
        if (target.supported()) best = &target;
    }
    return *best;
}

// Chosen at the first call and kept; a choice that failed is retried, and fails
// again, at the next call.
const MovingTarget &movingTarget() {
    static const MovingTarget &target = chooseTarget();
    return target;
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

void runMovingFilter(const char *function, MovingKernel MovingTarget::*kernel,
                     const py::array_t<float, py::array::forcecast> &imInNumpy,
                     const OutputArray &imOuNumpy,
                     const py::array_t<float, py::array::forcecast> &stElNumpy) {
    const std::string inputName = argumentName(function, "input volume", 1);
    const std::string elementName = argumentName(function, "structuring element", 3);
    const Extents volume = volumeExtents(imInNumpy, inputName);
    requireCContiguous(imInNumpy, inputName);
    const VolumeShape element = elementShape(stElNumpy, elementName);
    requireCContiguous(stElNumpy, elementName);
    const py::array_t<float> output =
        outputArray(imOuNumpy, argumentName(function, "output volume", 2), volume.count());
    const MovingTarget &target = movingTarget();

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
    const MovingTarget &chosen = shared ? targets[0] : target;
    (chosen.*kernel)(imIn, imOu, stEl, {volume.nz, volume.ny, volume.nx}, element);
}

}  // namespace

void average(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
             py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("average", &MovingTarget::average, imInNumpy, imOuNumpy, stElNumpy);
}

void variance(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
              py::array_t<float, py::array::forcecast> stElNumpy) {
    runMovingFilter("variance", &MovingTarget::variance, imInNumpy, imOuNumpy, stElNumpy);
}
