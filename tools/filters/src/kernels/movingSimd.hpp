// The vectorised moving filters, written once and compiled once per instruction
// set by movingSse2.cpp, movingAvx2.cpp and movingAvx512.cpp. Include it only there.
//
// Each SIMD lane holds its own output voxel (neighbours along x) and runs exactly
// the sequential loop of movingSequential.cpp, with the same sums and final
// formulas (movingSums.hpp): products and sums in window order from +0.0, a
// separate multiply then add, the same final divisions. So every lane, and
// every width, gives the bits of the sequential loops.
//
// Everything here has internal linkage: each including file gets its own copy,
// built for its own instruction set, that no other file can pick up at link time.
#pragma once

#include <cstddef>

#include "movingKernels.hpp"
#include "movingSums.hpp"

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

// What every output row shares.
struct RowGeometry {
    const float *stEl;
    float stEl_sum;
    std::size_t planeSize, nx1;  // input strides along z and y
    std::size_t nz3, ny3, nx3;   // element extents
};

// A block of R neighbouring output rows (along y) times U vectors of W voxels
// (along x), all at once: R*U independent chains of additions keep the adders
// busy, and each input vector loaded serves every row of the block whose window
// covers it. Every voxel still adds its products in its own window order: input
// row jr of a plane is weight row jr - r for output row r, visited in ascending jr.
//
// Vectors 0 .. U-2 start at first + u*W; the last one starts at lastFirst, which a
// row's final group moves back so that it ends at the row's end (it then recomputes
// voxels of the previous vector, with the same bits). first/lastFirst point at the
// input voxel under each vector's first weight for output row 0; out/lastOut at
// the vector's first output voxel in row 0. Row r is nx1 floats further on.
template <typename Filter, int W, int U, int R>
inline void computeBlock(const RowGeometry &g, const float *first, const float *lastFirst,
                         float *out, float *lastOut) {
    typedef typename Lanes<W>::type V;
    typename Filter::template Sums<V> sums[R][U];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) sums[r][u].start();
    }

    const std::size_t rowWeights = g.nx3;
    for (std::size_t k = 0; k < g.nz3; ++k) {
        const float *planeWeights = g.stEl + k * g.ny3 * g.nx3;
        for (std::size_t jr = 0; jr + 1 < g.ny3 + R; ++jr) {
            const std::size_t rowOffset = k * g.planeSize + jr * g.nx1;
            const float *row = first + rowOffset;
            const float *lastRow = lastFirst + rowOffset;
            // Output row r uses this input row with weight row jr - r, if there is one.
            bool uses[R];
            const float *weights[R];
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                uses[r] = jr >= static_cast<std::size_t>(r) && jr - r < g.ny3;
                weights[r] = uses[r] ? planeWeights + (jr - r) * rowWeights : planeWeights;
            }
            for (std::size_t i = 0; i < g.nx3; ++i) {
                V values[U];
#pragma GCC unroll 16
                for (int u = 0; u < U - 1; ++u) values[u] = loadLanes<W>(row + u * W + i);
                values[U - 1] = loadLanes<W>(lastRow + i);
#pragma GCC unroll 16
                for (int r = 0; r < R; ++r) {
                    if (!uses[r]) continue;
                    const float w = weights[r][i];
#pragma GCC unroll 16
                    for (int u = 0; u < U; ++u) sums[r][u].add(values[u], w);
                }
            }
        }
    }

#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        float *rowOut = out + r * g.nx1;
        float *lastRowOut = lastOut + r * g.nx1;
#pragma GCC unroll 16
        for (int u = 0; u < U - 1; ++u) storeLanes<W>(rowOut + u * W, sums[r][u].result(g.stEl_sum));
        storeLanes<W>(lastRowOut, sums[r][U - 1].result(g.stEl_sum));
    }
}

// The last group of a row block: `count` vectors (1 .. U), the final one ending at
// the rows' end.
template <typename Filter, int W, int U, int R>
inline void computeLastBlock(const RowGeometry &g, int count, const float *first,
                             const float *lastFirst, float *out, float *lastOut) {
    if constexpr (U > 1) {
        if (count < U) {
            computeLastBlock<Filter, W, U - 1, R>(g, count, first, lastFirst, out, lastOut);
            return;
        }
    }
    computeBlock<Filter, W, U, R>(g, first, lastFirst, out, lastOut);
}

// Halves a vector width, down to one voxel.
constexpr int narrower(int width) { return width > 4 ? width / 2 : 1; }

// R output rows of n >= 1 interior voxels each. first points at the input voxel
// under the first weight of row 0's first voxel, out at that voxel's output.
template <typename Filter, int W, int U, int R>
void computeRows(const RowGeometry &g, const float *first, float *out, std::size_t n) {
    if constexpr (W > 1) {
        if (n < static_cast<std::size_t>(W)) {
            computeRows<Filter, narrower(W), U, R>(g, first, out, n);
            return;
        }
    }
    const std::size_t groupWidth = static_cast<std::size_t>(U) * W;
    std::size_t x = 0;
    for (; x + groupWidth <= n; x += groupWidth) {
        computeBlock<Filter, W, U, R>(g, first + x, first + x + groupWidth - W, out + x,
                                      out + x + groupWidth - W);
    }
    if (x < n) {
        const int count = static_cast<int>((n - x + W - 1) / W);
        computeLastBlock<Filter, W, U, R>(g, count, first + x, first + n - W, out + x,
                                          out + n - W);
    }
}

// One plane's `rows` >= 1 interior rows, R at a time; like a row's last vector, the
// last block moves back to end at the last row, and fewer rows than R take smaller
// blocks. Rows are visited in storage order, which streams through memory.
template <typename Filter, int W, int U, int R>
void computePlane(const RowGeometry &g, const float *first, float *out, std::size_t rows,
                  std::size_t n) {
    if constexpr (R > 1) {
        if (rows < static_cast<std::size_t>(R)) {
            computePlane<Filter, W, U, R - 1>(g, first, out, rows, n);
            return;
        }
    }
    for (std::size_t y = 0;; y += R) {
        if (y + R > rows) y = rows - R;
        computeRows<Filter, W, U, R>(g, first + y * g.nx1, out + y * g.nx1, n);
        if (y + R == rows) break;
    }
}

// The whole interior region. The output must not overlap the input or the element:
// a recomputed voxel must read what it read the first time.
template <typename Filter, int W, int U, int R>
void movingFilter(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    const float stEl_sum = elementSum(stEl, element);
    const AxisRange zRange = interior(volume.nz, element.nz);
    const AxisRange yRange = interior(volume.ny, element.ny);
    const AxisRange xRange = interior(volume.nx, element.nx);
    if (xRange.empty() || yRange.empty()) return;
    const std::size_t n = xRange.size(), rows = yRange.size();
    const std::size_t hz = zRange.min, hy = yRange.min, hx = xRange.min, zMax = zRange.max;

    const RowGeometry g = {stEl,      stEl_sum,   volume.ny * volume.nx, volume.nx,
                           element.nz, element.ny, element.nx};
    for (std::size_t z = hz; z < zMax; ++z) {
        const float *first = imIn + (z - hz) * g.planeSize;
        float *out = imOu + z * g.planeSize + hy * g.nx1 + hx;
        computePlane<Filter, W, U, R>(g, first, out, rows, n);
    }
}

}  // namespace
