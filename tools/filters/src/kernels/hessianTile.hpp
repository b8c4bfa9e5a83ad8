// The fused Hessian tile (ridgeKernels.hpp's HessianTileCall), written once for
// every target and compiled by targetKernels.cpp after movingSimd.hpp,
// fastEigen.hpp, ridgeMeasures.hpp and exactFrangi.hpp. Include it only there.
//
// Smoothed planes are made a batch at a time (z pass into the batch's planes,
// then per plane the y pass and the x pass) and kept in a ring holding the
// batch and the two planes before it; the six difference rows of each output
// row then go straight to the row kernel. Every smoothed value is the
// moving average's, by its own sums (movingSums.hpp's AverageSums): its window
// summed in order from +0.0, a separate multiply and add (-ffp-contract=off),
// one division by the weights' sum. So the bits
// are those of the separate steps on any target, and the working memory is a
// few planes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "movingSums.hpp"
#include "ridgeKernels.hpp"

namespace {

// out[i] = (sum over k of in[i + k stride] w[k]) / sum for U W values from
// first, U vectors of W lanes held in registers across the taps (W = 1: plain
// floats): average's sums (movingSums.hpp), from +0.0 in tap order.
template <int W, int U>
FAST_INLINE void weightedGroup(const UnalignedFloat *in, std::size_t stride, const UnalignedFloat *w,
                               std::size_t taps, float sum, float *out, std::size_t first) {
    typedef typename Lanes<W>::type V;
    AverageSums::Sums<V> acc[U];
    for (int u = 0; u < U; ++u) acc[u].start();
    for (std::size_t k = 0; k < taps; ++k) {
        const float weight = w[k];
        const UnalignedFloat *row = in + k * stride + first;
        for (int u = 0; u < U; ++u) {
            V value;
            std::memcpy(&value, static_cast<const void *>(row + u * W), sizeof value);
            acc[u].add(value, weight);
        }
    }
    for (int u = 0; u < U; ++u) {
        const V result = acc[u].result(sum);
        std::memcpy(out + first + u * W, &result, sizeof result);
    }
}

// The weighted line for i < n: groups of four vectors, then single vectors,
// then the last W values as one vector again, overlapping values already
// written: a lane computes what a single value would, bit for bit, and one
// vector's chain of taps costs what a single value's does.
template <int W>
void gaussianLine(const UnalignedFloat *in, std::size_t stride, const UnalignedFloat *w,
                  std::size_t taps, float sum, float *out, std::size_t n) {
    std::size_t i = 0;
    if constexpr (W > 1) {
        for (; i + 4 * W <= n; i += 4 * W) weightedGroup<W, 4>(in, stride, w, taps, sum, out, i);
        for (; i + W <= n; i += W) weightedGroup<W, 1>(in, stride, w, taps, sum, out, i);
        if (i < n && n >= W) {
            weightedGroup<W, 1>(in, stride, w, taps, sum, out, n - W);
            i = n;
        }
    }
    for (; i < n; ++i) weightedGroup<1, 1>(in, stride, w, taps, sum, out, i);
}

// The most output planes gaussianAcross takes at once, and the run of each
// plane it works on at a time: a batch's source planes over one strip (taps +
// 15 planes of 2 KB) stay in the second-level cache while the batch's outputs
// take them four at a time. So each source value comes from memory about
// (taps + 15) / 16 times per output plane, not (taps + 3) / 4. Large planes
// take smaller batches: a batch's planes stay within acrossBytes (at least
// four planes), and the ring of smoothed planes holds two more.
constexpr std::size_t acrossBatch = 16, acrossStrip = 512, acrossBytes = 4 << 20;

// About how many voxels of difference rows the ridge kernels take at once:
// their packed candidates fill whole groups of lanes. (The eigen-solver,
// which packs nothing, takes one row at a time: its fields stay small.)
constexpr std::size_t rowVoxels = 1024;

// The weighted lines of gaussianLine across planes (stride: a plane) for C
// output planes at once, output o reading the planes o .. o + taps - 1 from
// in: U vectors of W values at a time, each of the taps + C - 1 planes loaded
// once and added into every output it reaches, all C * U sums held in
// registers (no partial sums go through memory). Output o takes plane j as
// tap j - o, so each of average's sums (movingSums.hpp) still runs from +0.0
// in tap order; it is divided once at the end.
template <int W, int U, int C>
FAST_INLINE void acrossGroup(const UnalignedFloat *in, std::ptrdiff_t stride, const UnalignedFloat *w,
                             std::ptrdiff_t taps, float sum, float *const *out, std::size_t at) {
    typedef typename Lanes<W>::type V;
    AverageSums::Sums<V> acc[C][U];
    for (int o = 0; o < C; ++o) {
        for (int u = 0; u < U; ++u) acc[o][u].start();
    }
    auto add = [&](std::ptrdiff_t j, auto reaches) {
        V value[U];
        for (int u = 0; u < U; ++u) {
            std::memcpy(&value[u], static_cast<const void *>(in + j * stride + at + u * W), sizeof(V));
        }
        if constexpr (W > 1) {
            // The same place one strip on, which the next strip's first
            // outputs read: fetched ahead while this strip computes. (An
            // address, not a pointer: it may lie past the block's end, where
            // a prefetch does nothing.)
            __builtin_prefetch(reinterpret_cast<const void *>(
                reinterpret_cast<std::uintptr_t>(in + j * stride + at) + acrossStrip * sizeof(float)));
        }
        for (int o = 0; o < C; ++o) {
            if (!reaches(j - o)) continue;
            const float weight = w[j - o];
            for (int u = 0; u < U; ++u) acc[o][u].add(value[u], weight);
        }
    };
    auto inside = [taps](std::ptrdiff_t k) { return k >= 0 && k < taps; };
    // Planes that reach only some outputs, then those that reach all C.
    const std::ptrdiff_t steady = std::min<std::ptrdiff_t>(C - 1, taps);
    std::ptrdiff_t j = 0;
    for (; j < steady; ++j) add(j, inside);
    for (; j < taps; ++j) add(j, [](std::ptrdiff_t) { return true; });
    for (; j < taps + C - 1; ++j) add(j, inside);
    for (int o = 0; o < C; ++o) {
        for (int u = 0; u < U; ++u) {
            const V result = acc[o][u].result(sum);
            std::memcpy(out[o] + at + u * W, &result, sizeof result);
        }
    }
}

// The C output lines for i < n: pairs of vectors, single vectors, then the
// last W values as one vector again, overlapping values already written (a
// lane computes what a single value would, bit for bit).
template <int W, int C>
void acrossLines(const UnalignedFloat *in, std::ptrdiff_t stride, const UnalignedFloat *w,
                 std::ptrdiff_t taps, float sum, float *const *out, std::size_t n) {
    std::size_t i = 0;
    if constexpr (W > 1) {
        for (; i + 2 * W <= n; i += 2 * W) acrossGroup<W, 2, C>(in, stride, w, taps, sum, out, i);
        for (; i + W <= n; i += W) acrossGroup<W, 1, C>(in, stride, w, taps, sum, out, i);
        if (i < n && n >= W) {
            acrossGroup<W, 1, C>(in, stride, w, taps, sum, out, n - W);
            i = n;
        }
    }
    for (; i < n; ++i) acrossGroup<1, 1, C>(in, stride, w, taps, sum, out, i);
}

template <int W>
void gaussianAcross(const UnalignedFloat *in, std::size_t stride, const UnalignedFloat *w,
                    std::size_t taps, float sum, float *const *out, std::size_t count,
                    std::size_t offset, std::size_t n) {
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(stride), t = static_cast<std::ptrdiff_t>(taps);
    for (std::size_t start = 0; start < n; start += acrossStrip) {
        const std::size_t length = std::min(acrossStrip, n - start);
        for (std::size_t group = 0; group < count; group += 4) {
            float *to[4];
            const std::size_t outputs = std::min<std::size_t>(4, count - group);
            for (std::size_t o = 0; o < outputs; ++o) to[o] = out[group + o] + offset + start;
            const UnalignedFloat *from = in + group * stride + start;
            switch (outputs) {
                case 1: acrossLines<W, 1>(from, s, w, t, sum, to, length); break;
                case 2: acrossLines<W, 2>(from, s, w, t, sum, to, length); break;
                case 3: acrossLines<W, 3>(from, s, w, t, sum, to, length); break;
                default: acrossLines<W, 4>(from, s, w, t, sum, to, length); break;
            }
        }
    }
}

// The six difference rows (hzz, hyz, hyy, hxz, hxy, hxx, nx each, into out,
// field floats apart) around the centres c0 of one row, with the planes below
// (m) and above (p) and rows row floats apart; scaled by scale(difference,
// by[k]). W voxels at a time, each lane the one-voxel formula.
template <int W, typename Scale>
FAST_INLINE void differences(const float *m, const float *c0, const float *p, std::ptrdiff_t row,
                             std::size_t nx, std::size_t field, const float by[6], float *out,
                             Scale scale) {
    float *const hzz = out, *const hyz = out + field, *const hyy = out + 2 * field;
    float *const hxz = out + 3 * field, *const hxy = out + 4 * field, *const hxx = out + 5 * field;
    auto one = [&](auto at, auto load, auto store) {
        const auto centre = load(c0, at);
        store(hzz, at, scale((load(p, at) - centre) - (centre - load(m, at)), by[0]));
        store(hyy, at, scale((load(c0, at + row) - centre) - (centre - load(c0, at - row)), by[2]));
        store(hxx, at, scale((load(c0, at + 1) - centre) - (centre - load(c0, at - 1)), by[5]));
        store(hyz, at, scale((load(p, at + row) - load(p, at - row)) -
                             (load(m, at + row) - load(m, at - row)), by[1]));
        store(hxz, at, scale((load(p, at + 1) - load(p, at - 1)) -
                             (load(m, at + 1) - load(m, at - 1)), by[3]));
        store(hxy, at, scale((load(c0, at + row + 1) - load(c0, at + row - 1)) -
                             (load(c0, at - row + 1) - load(c0, at - row - 1)), by[4]));
    };
    std::ptrdiff_t x = 0;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(nx);
    if constexpr (W > 1) {
        typedef typename Lanes<W>::type V;
        auto load = [](const float *from, std::ptrdiff_t at) {
            V value;
            std::memcpy(&value, from + at, sizeof value);
            return value;
        };
        auto store = [](float *to, std::ptrdiff_t at, V value) {
            std::memcpy(to + at, &value, sizeof value);
        };
        for (; x + W <= n; x += W) one(x, load, store);
    }
    auto load = [](const float *from, std::ptrdiff_t at) { return from[at]; };
    auto store = [](float *to, std::ptrdiff_t at, float value) { to[at] = value; };
    for (; x < n; ++x) one(x, load, store);
}

// Walks the tile, calling rows(z, y, count, fields) with the six difference
// fields (hzz, hyz, hyy, hxz, hxy, hxx) of count whole rows from y, count
// output.nx voxels each: as many rows at once as fit in about voxels.
template <int W, typename Rows>
void hessianTile(const HessianTileCall &c, std::size_t voxels, Rows &&rows) {
    const std::size_t nz = c.output.nz, ny = c.output.ny, nx = c.output.nx;
    if (nz == 0 || ny == 0 || nx == 0) return;
    const std::size_t rz = c.radius[0], ry = c.radius[1], rx = c.radius[2];
    const std::size_t boxY = ny + 2 + 2 * ry, boxX = nx + 2 + 2 * rx;  // the box's rows
    const std::size_t py = ny + 2, px = nx + 2;                       // a smoothed plane
    float sums[3] = {};
    for (int axis = 0; axis < 3 && !c.fromKept; ++axis) {
        const std::size_t taps = 2 * c.radius[axis] + 1;
        sums[axis] = elementSum(c.weights[axis], VolumeShape{taps, 1, 1});
    }
    // Planes are smoothed a batch at a time (the z pass reads each source plane
    // once per batch), into a ring holding the batch and the two planes before,
    // or into the kept box, which holds them all.
    const std::size_t batch = std::min(
        nz + 2, std::clamp<std::size_t>(acrossBytes / (sizeof(float) * boxY * boxX), 4, acrossBatch));
    const std::size_t slots = batch + 2;
    const bool smoothing = !c.fromKept, ringed = c.kept == nullptr;
    std::vector<float> zPass(smoothing ? batch * boxY * boxX : 0), yPass(smoothing ? py * boxX : 0),
        ring(ringed ? slots * py * px : 0);
    const std::size_t rowsAtOnce = std::clamp<std::size_t>(voxels / nx, 1, ny);
    const std::size_t field = rowsAtOnce * nx;
    std::vector<float> fields(6 * field);
    const std::size_t blockPlane = c.block.ny * c.block.nx, blockRow = c.block.nx;
    const UnalignedFloat *box =
        smoothing ? c.source + c.offset[0] * blockPlane + c.offset[1] * blockRow + c.offset[2] : nullptr;
    auto slot = [&](std::size_t zs) {
        return ringed ? ring.data() + (zs % slots) * py * px : c.kept + zs * py * px;
    };

    // Smoothed planes first .. first + count - 1 of the box (z in rz ..
    // rz + nz + 2 of the box) into their slots.
    auto smooth = [&](std::size_t first, std::size_t count) {
        float *zOut[acrossBatch];
        for (std::size_t o = 0; o < count; ++o) zOut[o] = zPass.data() + o * boxY * boxX;
        if (boxX == blockRow) {  // whole rows of the block: the plane's box is one run
            gaussianAcross<W>(box + first * blockPlane, blockPlane, c.weights[0], 2 * rz + 1,
                              sums[0], zOut, count, 0, boxY * boxX);
        } else {
            for (std::size_t y = 0; y < boxY; ++y) {
                gaussianAcross<W>(box + first * blockPlane + y * blockRow, blockPlane, c.weights[0],
                                  2 * rz + 1, sums[0], zOut, count, y * boxX, boxX);
            }
        }
        for (std::size_t o = 0; o < count; ++o) {
            // Rows 0 .. py of whole box width are one run: index y boxX + x
            // reads (y + j) boxX + x, the same column j rows down.
            gaussianLine<W>(zOut[o], boxX, c.weights[1], 2 * ry + 1, sums[1], yPass.data(),
                            py * boxX);
            float *const to = slot(first + o);
            for (std::size_t y = 0; y < py; ++y) {
                gaussianLine<W>(yPass.data() + y * boxX, 1, c.weights[2], 2 * rx + 1, sums[2],
                                to + y * px, px);
            }
        }
    };
    std::size_t smoothed = smoothing ? 0 : nz + 2;  // planes of the box smoothed so far
    auto ready = [&](std::size_t zs) {  // smoothed planes up to zs
        while (smoothed <= zs) {
            const std::size_t count = std::min(batch, nz + 2 - smoothed);
            smooth(smoothed, count);
            smoothed += count;
        }
    };
    const float *const six[6] = {fields.data(), fields.data() + field, fields.data() + 2 * field,
                                 fields.data() + 3 * field, fields.data() + 4 * field,
                                 fields.data() + 5 * field};
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(px);
    // Dividing by a power of two is multiplying by its reciprocal, bit for bit
    // (both round the same exact value): unit spacings take the products.
    const float divisor[6] = {c.second[0], c.mixed[0], c.second[1], c.mixed[1], c.mixed[2], c.second[2]};
    float inverse[6];
    bool reciprocals = true;
    for (int k = 0; k < 6; ++k) {
        int exponent;
        reciprocals = reciprocals && std::frexp(divisor[k], &exponent) == 0.5f &&
                      exponent > -125 && exponent < 126;
        inverse[k] = 1.0f / divisor[k];
    }
    for (std::size_t z = 0; z < nz; ++z) {
        ready(z + 2);
        const float *const below = slot(z), *const here = slot(z + 1), *const above = slot(z + 2);
        for (std::size_t first = 0; first < ny; first += rowsAtOnce) {
            const std::size_t count = std::min(rowsAtOnce, ny - first);
            for (std::size_t y = first; y < first + count; ++y) {
                const std::size_t centre = (y + 1) * px + 1;
                const float *m = below + centre, *c0 = here + centre, *p = above + centre;
                float *const to = fields.data() + (y - first) * nx;
                if (reciprocals) {
                    differences<W>(m, c0, p, row, nx, field, inverse, to,
                                   [](auto a, float b) { return a * b; });
                } else {
                    differences<W>(m, c0, p, row, nx, field, divisor, to,
                                   [](auto a, float b) { return a / b; });
                }
            }
            rows(z, first, count, six);
        }
    }
}

// The tile with the exact row kernel: exactSolve (the module's eigen-solver,
// hessian's bits) into the twelve results of a few rows, then their first 3
// or 12 copied out, or exactFrangi on them.
template <int W, int L, int P>
double exactTileLanes(const HessianTileCall &c, void (*exactSolve)(const HessianCall &)) {
    const std::size_t ny = c.output.ny, nx = c.output.nx;
    double largest = -DBL_MAX;
    const bool directions = c.ridge.bestSigma != nullptr;
    hessianTile<W>(c, rowVoxels, [&](std::size_t z, std::size_t y, std::size_t count,
                                     const float *const six[6]) {
        const std::size_t at = (z * ny + y) * nx, n = count * nx;
        thread_local std::vector<float> solved;
        if (solved.size() < 12 * n) solved.resize(12 * n);
        HessianCall row = {six[0], six[1], six[2], six[3], six[4], six[5], {}, n};
        const float *eigen[12];
        for (int o = 0; o < 12; ++o) eigen[o] = row.val[o] = solved.data() + o * n;
        exactSolve(row);
        if (c.eigen) {
            for (int o = 0; o < (c.vectors ? 12 : 3); ++o) {
                std::memcpy(c.values.val[o] + at, eigen[o], n * sizeof(float));
            }
            return;
        }
        RidgeCall fold = c.ridge;
        if (!c.largestOnly) {
            fold.best = c.ridge.best + at;
            if (directions) {
                fold.bestSigma = c.ridge.bestSigma + at;
                for (int axis = 0; axis < 3; ++axis) fold.direction[axis] = c.ridge.direction[axis] + at;
            }
        }
        largest = std::max(largest, exactFrangi<L, P>(fold, eigen, n, c.largestOnly));
    });
    return c.largestOnly ? largest : 0.0;
}

// The tile with its row kernel: the ridge measure (largest over the rows with
// largestOnly) or the fast eigen-solver; P native double vectors side by side
// with eigenvectors, V without. With c.exact, exactTileLanes.
template <int W, int L, int P, int V>
double hessianTileLanes(const HessianTileCall &c, void (*exactSolve)(const HessianCall &)) {
    if (c.exact) return exactTileLanes<W, L, V>(c, exactSolve);
    const std::size_t ny = c.output.ny, nx = c.output.nx;
    double largest = -DBL_MAX;
    if (c.eigen) {
        hessianTile<W>(c, 1, [&](std::size_t z, std::size_t y, std::size_t count,
                                 const float *const six[6]) {
            const std::size_t at = (z * ny + y) * nx;
            HessianCall row = {six[0], six[1], six[2], six[3], six[4], six[5], {}, count * nx};
            for (int o = 0; o < 12; ++o) row.val[o] = c.values.val[o] ? c.values.val[o] + at : nullptr;
            if (c.vectors) {
                fastEigenLanes<L, P, true>(row);
            } else {
                fastEigenLanes<L, V, false>(row);
            }
        });
        return 0.0;
    }
    const bool directions = c.ridge.bestSigma != nullptr;
    hessianTile<W>(c, rowVoxels, [&](std::size_t z, std::size_t y, std::size_t count,
                                     const float *const six[6]) {
        const std::size_t at = (z * ny + y) * nx;
        RidgeCall row = c.ridge;
        for (int k = 0; k < 6; ++k) row.fields[k] = six[k];
        row.nPoints = count * nx;
        if (!c.largestOnly) {
            row.best = c.ridge.best + at;
            if (directions) {
                row.bestSigma = c.ridge.bestSigma + at;
                for (int axis = 0; axis < 3; ++axis) row.direction[axis] = c.ridge.direction[axis] + at;
            }
        }
        const double found = directions ? ridgeLanes<L, P, true>(row, c.largestOnly, largest)
                                        : ridgeLanes<L, V, false>(row, c.largestOnly, largest);
        largest = std::max(largest, found);
    });
    return c.largestOnly ? largest : 0.0;
}

}  // namespace
