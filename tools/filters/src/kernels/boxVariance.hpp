// The companion's variance over a box element (every weight equal and > 0),
// by separable sums: the window's sums are built axis by axis, each partial
// sum centred on its own value at the element's centre, and re-centred exactly
// by the shift identity when partial sums join. Per window that costs
// nx + ny + nz steps instead of nx * ny * nz.
//
// For an output voxel (z, y, x) with half extents hz, hy, hx, every sum in
// double from +0.0, in ascending order of its index:
//   row (z', y') with shift c = v(z', y', x), for i < nx:
//       d = v(z', y', x - hx + i) - c;  a1 += d;  a2 += d * d
//   plane z' with shift c = v(z', y, x), over its rows j < ny with shifts c_j
//   (count n = nx):
//       e = c_j - c;  f = e * n;  b1 += a1_j + f;  b2 += a2_j + e * ((a1_j + a1_j) + f)
//   the window, shift s = v(z, y, x), over its planes k < nz (n = nx * ny) the
//   same step, giving s1 and s2; then, with N = nx * ny * nz,
//       m = s1 / N,  result = max(0, (s2 - m * s1) / N)  rounded to float32.
// (Σ (d + e)² = Σ d² + e (2 Σ d + n e), Σ (d + e) = Σ d + n e.)
//
// Every term is on the scale of the window's spread, not of its mean: the
// error is relative to the variance, a window of equal values gives exactly
// +0.0, and a NaN or an infinity in the window gives NaN, as the direct
// centred sums do. The result at a voxel depends only on its window, so the
// bits are the same for any chunking; every step is one IEEE operation on one
// voxel, in plain loops over x or in lanes of doubles (one voxel per lane),
// so they are the same for every vector width.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "movingSums.hpp"
#include "unalignedFloat.hpp"
#include "volumeShape.hpp"

#ifdef __FAST_MATH__
#error "the box variance must be built without -ffast-math"
#endif

namespace {

// Whether every weight of the element is the same positive value (the
// centred variance's weights are finite and >= 0, checked by the caller).
inline bool uniformBox(const UnalignedFloat *stEl, VolumeShape element) {
    const std::size_t count = element.count();
    if (count == 0) return false;
    const float first = stEl[0];
    if (!(first > 0.0f)) return false;
    for (std::size_t idSt = 1; idSt < count; ++idSt) {
        if (!(stEl[idSt] == first)) return false;
    }
    return true;
}

// L voxels along x as doubles; L = 1 is a plain double.
template <int L>
struct BoxLanes {
    typedef double type __attribute__((vector_size(L * sizeof(double))));
};
template <>
struct BoxLanes<1> {
    typedef double type;
};

template <int L>
inline typename BoxLanes<L>::type boxLoad(const double *from) {
    typename BoxLanes<L>::type value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

template <int L>
inline void boxStore(double *to, typename BoxLanes<L>::type value) {
    std::memcpy(to, &value, sizeof value);
}

template <int L>
inline typename BoxLanes<L>::type boxSplat(double value) {
    return typename BoxLanes<L>::type{} + value;
}

// Calls step(lanes tag, x) over 0 <= x < n in groups of L voxels, the last
// group moved back to end at n (its voxels are computed again, with the same
// bits); a row narrower than L goes one voxel at a time.
template <int L, typename Step>
inline void acrossRow(std::size_t n, Step &&step) {
    if constexpr (L > 1) {
        if (n >= static_cast<std::size_t>(L)) {
            std::size_t x = 0;
            for (; x + L <= n; x += L) step(std::integral_constant<int, L>{}, x);
            if (x < n) step(std::integral_constant<int, L>{}, n - L);
            return;
        }
    }
    for (std::size_t x = 0; x < n; ++x) step(std::integral_constant<int, 1>{}, x);
}

// The variance max(0, spread) of W voxels rounded to float32 and stored (NaN
// and -0.0 stay).
template <int W>
inline void storeSpread(float *to, typename BoxLanes<W>::type spread) {
    if constexpr (W == 1) {
        *to = static_cast<float>(spread < 0.0 ? 0.0 : spread);
    } else {
        typedef typename BoxLanes<W>::type D;
        typedef float F __attribute__((vector_size(W * sizeof(float))));
        const D kept = spread < D{} ? D{} : spread;
        const F narrow = __builtin_convertvector(kept, F);
        std::memcpy(to, &narrow, sizeof narrow);
    }
}

// One join of partial sums (their shifts c_j, count n each) into the shift c.
template <typename D>
inline void joinSums(D &sum1, D &sum2, D a1, D a2, D shiftJ, D shift, double count) {
    const D e = shiftJ - shift;
    const D f = e * count;
    sum1 += a1 + f;
    sum2 += a2 + e * ((a1 + a1) + f);
}

// The whole interior region of imOu, from imIn (which must not overlap it),
// with lanes of L doubles. Output rows go in strips of up to `strip` rows
// along y; each strip runs through every plane, keeping the planes' partial
// sums of the last nz planes.
// N, when not 0, is the element's extent on every axis, known at compile time.
template <int L, int N>
void boxCentredVarianceOf(const float *imIn, float *imOu, VolumeShape volume,
                          VolumeShape element) {
    const AxisRange zRange = interior(volume.nz, element.nz);
    const AxisRange yRange = interior(volume.ny, element.ny);
    const AxisRange xRange = interior(volume.nx, element.nx);
    if (xRange.empty() || yRange.empty() || zRange.empty()) return;
    const std::size_t nx = N ? N : element.nx, ny = N ? N : element.ny;
    const std::size_t nz = N ? N : element.nz;
    const std::size_t hx = nx / 2, hy = ny / 2;
    const std::size_t width = xRange.size(), planeSize = volume.ny * volume.nx;
    const double rowCount = static_cast<double>(nx);
    const double planeCount = static_cast<double>(nx * ny);
    const double windowCount = static_cast<double>(nx * ny * nz);
    // Strips whose planes' sums (3 doubles a voxel, nz planes) stay near 256 KiB.
    const std::size_t strip = std::min(
        yRange.size(), std::max<std::size_t>(4, (256 * 1024) / (24 * nz * width + 1)));
    const std::size_t stripRows = strip + ny - 1;

    std::vector<double> values(stripRows * volume.nx);   // the strip's input rows
    std::vector<double> rows1(stripRows * width), rows2(stripRows * width);
    // Per kept plane: b1, b2 and the plane's shifts, strip rows of width each.
    std::vector<double> planes(nz * 3 * strip * width);
    const auto plane = [&](std::size_t z, std::size_t part) {
        return planes.data() + ((z % nz) * 3 + part) * strip * width;
    };

    for (std::size_t y0 = yRange.min; y0 < yRange.max; y0 += strip) {
        const std::size_t rowsOut = std::min(strip, yRange.max - y0);
        const std::size_t rowsIn = rowsOut + ny - 1;
        for (std::size_t zIn = 0; zIn < volume.nz; ++zIn) {
            const float *from = imIn + zIn * planeSize + (y0 - hy) * volume.nx;
            for (std::size_t idx = 0; idx < rowsIn * volume.nx; ++idx) values[idx] = from[idx];
            // Each row's sums around its own value at x.
            for (std::size_t r = 0; r < rowsIn; ++r) {
                const double *row = values.data() + r * volume.nx;
                double *out1 = rows1.data() + r * width, *out2 = rows2.data() + r * width;
                acrossRow<L>(width, [&](auto lanes, std::size_t x) {
                    constexpr int W = decltype(lanes)::value;
                    typedef typename BoxLanes<W>::type D;
                    const D c = boxLoad<W>(row + x + hx);
                    D a1 = D{}, a2 = D{};
                    for (std::size_t i = 0; i < nx; ++i) {
                        const D d = boxLoad<W>(row + x + i) - c;
                        a1 += d;
                        a2 += d * d;
                    }
                    boxStore<W>(out1 + x, a1);
                    boxStore<W>(out2 + x, a2);
                });
            }
            // The plane's sums of each output row, around its value at (y, x).
            double *b1s = plane(zIn, 0), *b2s = plane(zIn, 1), *shifts = plane(zIn, 2);
            for (std::size_t t = 0; t < rowsOut; ++t) {
                acrossRow<L>(width, [&](auto lanes, std::size_t x) {
                    constexpr int W = decltype(lanes)::value;
                    typedef typename BoxLanes<W>::type D;
                    const D c = boxLoad<W>(values.data() + (t + hy) * volume.nx + x + hx);
                    D b1 = D{}, b2 = D{};
                    for (std::size_t j = 0; j < ny; ++j) {
                        const std::size_t r = t + j;
                        joinSums(b1, b2, boxLoad<W>(rows1.data() + r * width + x),
                                 boxLoad<W>(rows2.data() + r * width + x),
                                 boxLoad<W>(values.data() + r * volume.nx + x + hx), c,
                                 rowCount);
                    }
                    boxStore<W>(b1s + t * width + x, b1);
                    boxStore<W>(b2s + t * width + x, b2);
                    boxStore<W>(shifts + t * width + x, c);
                });
            }
            if (zIn + 1 < nz) continue;
            // The window's sums around its centre value, from the last nz planes.
            const std::size_t z = zIn + 1 - nz;  // the window's first plane
            float *out = imOu + (z + nz / 2) * planeSize + y0 * volume.nx + xRange.min;
            const double *centres = plane(z + nz / 2, 2);
            for (std::size_t t = 0; t < rowsOut; ++t) {
                acrossRow<L>(width, [&](auto lanes, std::size_t x) {
                    constexpr int W = decltype(lanes)::value;
                    typedef typename BoxLanes<W>::type D;
                    const std::size_t at = t * width + x;
                    const D s = boxLoad<W>(centres + at);
                    D s1 = D{}, s2 = D{};
                    for (std::size_t k = 0; k < nz; ++k) {
                        joinSums(s1, s2, boxLoad<W>(plane(z + k, 0) + at),
                                 boxLoad<W>(plane(z + k, 1) + at), boxLoad<W>(plane(z + k, 2) + at),
                                 s, planeCount);
                    }
                    const D mean = s1 / windowCount;
                    storeSpread<W>(out + t * volume.nx + x, (s2 - mean * s1) / windowCount);
                });
            }
        }
    }
}

// The small cubes, the most common elements, with their loops unrolled.
template <int L>
void boxCentredVariance(const float *imIn, float *imOu, VolumeShape volume,
                        VolumeShape element) {
    const bool cube = element.nz == element.ny && element.ny == element.nx;
    if (cube && element.nx == 3) {
        boxCentredVarianceOf<L, 3>(imIn, imOu, volume, element);
    } else if (cube && element.nx == 5) {
        boxCentredVarianceOf<L, 5>(imIn, imOu, volume, element);
    } else {
        boxCentredVarianceOf<L, 0>(imIn, imOu, volume, element);
    }
}

}  // namespace
