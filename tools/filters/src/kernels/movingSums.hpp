// What defines the moving filters' bits, written once for the sequential loops
// (V = float) and the vectorised ones (V = a vector of floats, one voxel per
// lane): the per-voxel sums, their final formulas, the element sum and the
// interior bounds. Every product, sum and quotient is one float32 operation,
// summed in window order from +0.0; build with -ffp-contract=off so that no
// multiply and add are fused.
#pragma once

#include <cstddef>

#include "unalignedFloat.hpp"
#include "volumeShape.hpp"

// Internal linkage: files built for different instruction sets each keep their
// own copy, so the linker can never hand one file's AVX-512 code to another.
namespace {

// The per-voxel sum of the weighted mean and its final value.
struct AverageSums {
    template <typename V>
    struct Sums {
        V im_sum;

        void start() { im_sum = V{}; }
        void add(V value, float weight) { im_sum += value * weight; }
        V result(float stEl_sum) const { return im_sum / stEl_sum; }
    };
};

// The per-voxel sums of the weighted variance and their final value: the
// square of im_sum is formed first, and stEl_sum divides twice.
struct VarianceSums {
    template <typename V>
    struct Sums {
        V im_sum;
        V im_sum2;

        void start() {
            im_sum = V{};
            im_sum2 = V{};
        }
        void add(V value, float weight) {
            const V c = value * weight;
            im_sum += c;
            im_sum2 += c * c;
        }
        V result(float stEl_sum) const {
            const V p = im_sum * im_sum;
            const V q = p / stEl_sum;
            const V d = im_sum2 - q;
            return d / stEl_sum;
        }
    };
};

// The sum of all weights in storage order, from +0.0. Not a template: a
// template would deduce plain float from an UnalignedFloat argument (Clang
// does), dropping its alignment of 1.
inline float elementSum(const UnalignedFloat *stEl, VolumeShape element) {
    float stEl_sum = 0.0f;
    const std::size_t count = element.count();
    for (std::size_t idSt = 0; idSt < count; ++idSt) stEl_sum += stEl[idSt];
    return stEl_sum;
}

// Interior bounds along one axis: the output indices around which the whole
// element fits, min <= index < max. A volume shorter than half the element has
// an empty interior, like any volume shorter than the element.
struct AxisRange {
    std::size_t min, max;
    bool empty() const { return max <= min; }
    std::size_t size() const { return empty() ? 0 : max - min; }
};

inline AxisRange interior(std::size_t volumeExtent, std::size_t elementExtent) {
    const std::size_t half = elementExtent / 2;
    return {half, volumeExtent >= half ? volumeExtent - half : 0};
}

}  // namespace
