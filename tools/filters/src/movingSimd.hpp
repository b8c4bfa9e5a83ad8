// The vectorised moving filters, written once and compiled once per instruction
// set by movingSse2.cpp, movingAvx2.cpp and movingAvx512.cpp. Include it only there.
//
// Each SIMD lane holds its own output voxel (neighbours along x) and runs exactly
// the sequential loop of movingReference.cpp: products and sums in window order
// from +0.0, a separate multiply then add, the same final divisions. So every
// lane, and every width, gives the bits of the reference loops.
//
// Everything here has internal linkage: each including file gets its own copy,
// built for its own instruction set, that no other file can pick up at link time.
#pragma once

#include <cstddef>

#include "movingKernels.hpp"

#ifdef __FAST_MATH__
#error "the moving filters must be built without -ffast-math"
#endif

namespace {

// W neighbouring float32 voxels; width one is a plain float.
template <int W>
struct Lanes {
    typedef float type __attribute__((vector_size(W * sizeof(float))));
};
template <>
struct Lanes<1> {
    typedef float type;
};

template <int W>
inline typename Lanes<W>::type loadLanes(const float *from) {
    typename Lanes<W>::type value;
    __builtin_memcpy(&value, from, sizeof value);
    return value;
}

template <int W>
inline void storeLanes(float *to, typename Lanes<W>::type value) {
    __builtin_memcpy(to, &value, sizeof value);
}

// The per-voxel sums of the weighted mean and their final value.
struct AverageSums {
    template <typename V>
    struct Sums {
        V im_sum;

        void start() { im_sum = V{}; }
        void add(V value, float weight) { im_sum += value * weight; }
        V result(float stEl_sum) const { return im_sum / stEl_sum; }
    };
};

// The per-voxel sums of the weighted variance and their final value.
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

// What every output row shares.
struct RowGeometry {
    const float *stEl;
    float stEl_sum;
    std::size_t planeSize, nx1;  // input strides along z and y
    std::size_t nz3, ny3, nx3;   // element extents
};

// U vectors of W voxels at once, so that U independent chains of additions keep
// the adders busy. Vectors 0 .. U-2 start at first + u*W; the last one starts
// at lastFirst, which a row's final group moves back so that it ends at the
// row's end (it then recomputes voxels of the previous vector, with the same bits).
// first/lastFirst point at the input voxel under each vector's first weight;
// out/lastOut at the vector's first output voxel.
template <typename Filter, int W, int U>
inline void computeGroup(const RowGeometry &g, const float *first, const float *lastFirst,
                         float *out, float *lastOut) {
    typedef typename Lanes<W>::type V;
    typename Filter::template Sums<V> sums[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u) sums[u].start();

    const float *weight = g.stEl;
    for (std::size_t k = 0; k < g.nz3; ++k) {
        for (std::size_t j = 0; j < g.ny3; ++j) {
            const std::size_t rowOffset = k * g.planeSize + j * g.nx1;
            const float *row = first + rowOffset;
            const float *lastRow = lastFirst + rowOffset;
            for (std::size_t i = 0; i < g.nx3; ++i) {
                const float w = weight[i];
#pragma GCC unroll 16
                for (int u = 0; u < U - 1; ++u) sums[u].add(loadLanes<W>(row + u * W + i), w);
                sums[U - 1].add(loadLanes<W>(lastRow + i), w);
            }
            weight += g.nx3;
        }
    }

#pragma GCC unroll 16
    for (int u = 0; u < U - 1; ++u) storeLanes<W>(out + u * W, sums[u].result(g.stEl_sum));
    storeLanes<W>(lastOut, sums[U - 1].result(g.stEl_sum));
}

// The last group of a row: `count` vectors (1 .. U), the final one ending at the row's end.
template <typename Filter, int W, int U>
inline void computeLastGroup(const RowGeometry &g, int count, const float *first,
                             const float *lastFirst, float *out, float *lastOut) {
    if constexpr (U > 1) {
        if (count < U) {
            computeLastGroup<Filter, W, U - 1>(g, count, first, lastFirst, out, lastOut);
            return;
        }
    }
    computeGroup<Filter, W, U>(g, first, lastFirst, out, lastOut);
}

// Halves a vector width, down to one voxel.
constexpr int narrower(int width) { return width > 4 ? width / 2 : 1; }

// One output row of n >= 1 interior voxels. first points at the input voxel under
// the first weight of the row's first voxel, out at that voxel's output.
template <typename Filter, int W, int U>
void computeRow(const RowGeometry &g, const float *first, float *out, std::size_t n) {
    if constexpr (W > 1) {
        if (n < static_cast<std::size_t>(W)) {
            computeRow<Filter, narrower(W), U>(g, first, out, n);
            return;
        }
    }
    const std::size_t groupWidth = static_cast<std::size_t>(U) * W;
    std::size_t x = 0;
    for (; x + groupWidth <= n; x += groupWidth) {
        computeGroup<Filter, W, U>(g, first + x, first + x + groupWidth - W, out + x,
                                   out + x + groupWidth - W);
    }
    if (x < n) {
        const int count = static_cast<int>((n - x + W - 1) / W);
        computeLastGroup<Filter, W, U>(g, count, first + x, first + n - W, out + x, out + n - W);
    }
}

// The whole interior region, rows in storage order. The output must not overlap
// the input or the element: a recomputed voxel must read what it read the first time.
template <typename Filter, int W, int U>
void movingFilter(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    float stEl_sum = 0.0f;
    const std::size_t elementCount = element.nz * element.ny * element.nx;
    for (std::size_t idSt = 0; idSt < elementCount; ++idSt) stEl_sum += stEl[idSt];

    const std::size_t hz = element.nz / 2, hy = element.ny / 2, hx = element.nx / 2;
    const std::size_t zMax = volume.nz >= hz ? volume.nz - hz : 0;
    const std::size_t yMax = volume.ny >= hy ? volume.ny - hy : 0;
    const std::size_t xMax = volume.nx >= hx ? volume.nx - hx : 0;
    if (xMax <= hx) return;
    const std::size_t n = xMax - hx;

    const RowGeometry g = {stEl,      stEl_sum,   volume.ny * volume.nx, volume.nx,
                           element.nz, element.ny, element.nx};
    for (std::size_t z = hz; z < zMax; ++z) {
        for (std::size_t y = hy; y < yMax; ++y) {
            const float *first = imIn + (z - hz) * g.planeSize + (y - hy) * g.nx1;
            float *out = imOu + z * g.planeSize + y * g.nx1 + hx;
            computeRow<Filter, W, U>(g, first, out, n);
        }
    }
}

}  // namespace
