// The vectorised moving filters, written once and compiled once per instruction
// set by targetKernels.cpp. Include it only there.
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
#include <type_traits>

#include "movingKernels.hpp"
#include "movingSums.hpp"

#ifdef __FAST_MATH__
#error "the moving filters must be built without -ffast-math"
#endif

#define MOVING_INLINE inline __attribute__((always_inline))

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
MOVING_INLINE typename Lanes<W>::type loadLanes(const float *from) {
    typename Lanes<W>::type value;
    __builtin_memcpy(&value, from, sizeof value);
    return value;
}

template <int W>
MOVING_INLINE void storeLanes(float *to, typename Lanes<W>::type value) {
    __builtin_memcpy(to, &value, sizeof value);
}

// Makes the compiler hold a loaded value in a register: otherwise it may fold the
// load into every multiply that uses it and load the same vector once per row.
template <typename V>
MOVING_INLINE void holdInRegister(V &value) {
#if defined(__x86_64__) || defined(__i386__)
    __asm__("" : "+v"(value));
#elif defined(__aarch64__)
    __asm__("" : "+w"(value));
#else
    (void)value;
#endif
}

// A block computes R neighbouring output rows at once, neighbours along the
// block axis B: along y for most elements, along z for elements one row tall
// (k x 1 x n), where only neighbouring planes share input rows. The element's
// other axis A is the one the block does not cross. An input line (a, b) of the
// block's extended window then serves output row r with weight line (a, b - r),
// for every row r whose window covers it, so each vector loaded serves them all.
//
// Visiting a ascending, then b ascending, then x keeps every voxel's window
// order: z, y, x for blocks along y; for blocks along z the element has one row
// (A has extent 1) and the order is z, x.
struct BlockGeometry {
    const float *stEl;
    double total;                      // the filter's weight total (Filter::total)
    std::size_t shift;                 // a shifted filter's shift tap, in floats from the
                                       // input voxel under the first weight
    std::size_t nA, nB, nx3;           // element extents along A, B and x
    std::size_t inStrideA, inStrideB;  // volume strides (floats) along A and B
    std::size_t wStrideA;              // element stride along A; along B it is nx3 (for
                                       // blocks along z the element has a single row)
};

// The element's extent along x: NX when that is known at compile time (not 0).
template <int NX>
MOVING_INLINE std::size_t rowWeights(const BlockGeometry &g) {
    return NX ? static_cast<std::size_t>(NX) : g.nx3;
}

template <typename Filter, int W, int U, int R>
using BlockSums = typename Filter::template Sums<typename Lanes<W>::type>[R][U];

// Calls f(std::integral_constant<int, I>) for I = Begin .. End-1, unrolled.
template <int Begin, int End, typename F>
MOVING_INLINE void unrolled(F &&f) {
    if constexpr (Begin < End) {
        f(std::integral_constant<int, Begin>{});
        unrolled<Begin + 1, End>(f);
    }
}

// One input line's taps for the rows Lo .. Hi that use it: U vectors loaded per
// x offset, each added to every one of those rows. lineWeights indexes the
// weight line that row 0 would use; row r uses the one r element lines earlier.
template <typename Filter, int W, int U, int R, int NX, int Lo, int Hi>
MOVING_INLINE void lineTaps(BlockSums<Filter, W, U, R> &sums, const BlockGeometry &g,
                            const float *line, const float *lastLine, std::size_t lineWeights) {
    typedef typename Lanes<W>::type V;
    const float *weights[R];
    const std::size_t nx3 = rowWeights<NX>(g);
#pragma GCC unroll 16
    for (int r = Lo; r <= Hi; ++r) weights[r] = g.stEl + (lineWeights - r * nx3);
    for (std::size_t i = 0; i < nx3; ++i) {
        V values[U];
#pragma GCC unroll 16
        for (int u = 0; u < U - 1; ++u) values[u] = loadLanes<W>(line + u * W + i);
        values[U - 1] = loadLanes<W>(lastLine + i);
        if constexpr (Hi > Lo) {
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) holdInRegister(values[u]);
        }
#pragma GCC unroll 16
        for (int r = Lo; r <= Hi; ++r) {
            const float w = weights[r][i];
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) sums[r][u].add(values[u], w);
        }
    }
}

// The taps of one element line (a) for an element one line long along B: row r
// reads its own input line with the same weights as every other row, so one
// weight serves the whole block and every row's chains advance together.
template <typename Filter, int W, int U, int R, int NX>
MOVING_INLINE void ownLineTaps(BlockSums<Filter, W, U, R> &sums, const BlockGeometry &g,
                               const float *line, const float *lastLine,
                               const float *weights) {
    const std::size_t nx3 = rowWeights<NX>(g);
    for (std::size_t i = 0; i < nx3; ++i) {
        const float w = weights[i];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const float *rowLine = line + r * g.inStrideB + i;
#pragma GCC unroll 16
            for (int u = 0; u < U - 1; ++u) sums[r][u].add(loadLanes<W>(rowLine + u * W), w);
            sums[r][U - 1].add(loadLanes<W>(lastLine + r * g.inStrideB + i), w);
        }
    }
}

// A block of R rows times U vectors of W voxels (along x), all at once: R*U
// independent chains of additions keep the adders busy.
//
// Vectors 0 .. U-2 start at first + u*W; the last one starts at lastFirst, which a
// row's final group moves back so that it ends at the row's end (it then recomputes
// voxels of the previous vector, with the same bits). first/lastFirst point at the
// input voxel under each vector's first weight for row 0; out/lastOut at the
// vector's first output voxel in row 0. Row r is r*inStrideB floats further on.
//
// Line b of the extended window (0 <= b < nB + R - 1) serves the rows r with
// 0 <= b - r < nB. NB, when not 0, is nB known at compile time (an element
// shorter than R - 1 along B); otherwise nB >= R - 1, and the lines are a ramp
// up (rows 0 .. b), lines that serve every row, and a ramp down.
template <typename Filter, int W, int U, int R, int NB, int NX>
inline void computeBlock(const BlockGeometry &g, const float *first, const float *lastFirst,
                         float *out, float *lastOut) {
    BlockSums<Filter, W, U, R> sums;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        if constexpr (Filter::shifted) {
            const float *rowFirst = first + r * g.inStrideB + g.shift;
#pragma GCC unroll 16
            for (int u = 0; u < U - 1; ++u) sums[r][u].start(loadLanes<W>(rowFirst + u * W));
            sums[r][U - 1].start(loadLanes<W>(lastFirst + r * g.inStrideB + g.shift));
        } else {
#pragma GCC unroll 16
            for (int u = 0; u < U; ++u) sums[r][u].start();
        }
    }

    // Row r's final values, divided and stored.
    const auto finish = [&](int r) {
        float *rowOut = out + r * g.inStrideB;
        float *lastRowOut = lastOut + r * g.inStrideB;
#pragma GCC unroll 16
        for (int u = 0; u < U - 1; ++u) storeLanes<W>(rowOut + u * W, sums[r][u].result(g.total));
        storeLanes<W>(lastRowOut, sums[r][U - 1].result(g.total));
    };
    const std::size_t nB = g.nB;
    for (std::size_t a = 0; a < g.nA; ++a) {
        const bool lastPlane = a + 1 == g.nA;
        const float *planeFirst = first + a * g.inStrideA;
        const float *planeLastFirst = lastFirst + a * g.inStrideA;
        const std::size_t planeWeights = a * g.wStrideA;
        const auto line = [&](std::size_t b, auto lo, auto hi) {
            lineTaps<Filter, W, U, R, NX, decltype(lo)::value, decltype(hi)::value>(
                sums, g, planeFirst + b * g.inStrideB, planeLastFirst + b * g.inStrideB,
                planeWeights + b * rowWeights<NX>(g));
        };
        if constexpr (NB == 1) {
            ownLineTaps<Filter, W, U, R, NX>(sums, g, planeFirst, planeLastFirst,
                                         g.stEl + planeWeights);
        } else if constexpr (NB > 1) {
            unrolled<0, NB + R - 1>([&](auto b) {
                constexpr int B = decltype(b)::value;
                line(B, std::integral_constant<int, (B < NB ? 0 : B - NB + 1)>{},
                     std::integral_constant<int, (B < R ? B : R - 1)>{});
                // A row is final after its last line of the last plane. Finished
                // there, its divisions overlap the lines still to come; at the end of
                // the block they would queue behind each other. This pays for short
                // elements, whose blocks are short; longer ones ran slightly slower.
                if constexpr (B >= NB - 1) {
                    if (lastPlane) finish(B - NB + 1);
                }
            });
        } else {
            unrolled<0, R - 1>([&](auto b) {
                line(b, std::integral_constant<int, 0>{}, b);
            });
            for (std::size_t b = R - 1; b < nB; ++b) {
                line(b, std::integral_constant<int, 0>{}, std::integral_constant<int, R - 1>{});
            }
            unrolled<0, R - 1>([&](auto t) {
                constexpr int T = decltype(t)::value;
                line(nB + T, std::integral_constant<int, T + 1>{},
                     std::integral_constant<int, R - 1>{});
            });
        }
    }

    if constexpr (NB <= 1) {  // with NB > 1, every row has been finished above
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) finish(r);
    }
}

// The last group of a block's rows: `count` vectors (1 .. U), the final one ending
// at the rows' end.
template <typename Filter, int W, int U, int R, int NB, int NX>
inline void computeLastBlock(const BlockGeometry &g, int count, const float *first,
                             const float *lastFirst, float *out, float *lastOut) {
    if constexpr (U > 1) {
        if (count < U) {
            computeLastBlock<Filter, W, U - 1, R, NB, NX>(g, count, first, lastFirst, out, lastOut);
            return;
        }
    }
    computeBlock<Filter, W, U, R, NB, NX>(g, first, lastFirst, out, lastOut);
}

// Halves a vector width, down to one voxel.
constexpr int narrower(int width) { return width > 4 ? width / 2 : 1; }

// R rows of n >= 1 interior voxels each. first points at the input voxel under
// the first weight of row 0's first voxel, out at that voxel's output. Rows
// narrower than a vector take narrower vectors, one at a time.
template <typename Filter, int W, int U, int R, int NB, int NX>
void computeRows(const BlockGeometry &g, const float *first, float *out, std::size_t n) {
    if constexpr (W > 1) {
        if (n < static_cast<std::size_t>(W)) {
            computeRows<Filter, narrower(W), 1, R, NB, NX>(g, first, out, n);
            return;
        }
    }
    const std::size_t groupWidth = static_cast<std::size_t>(U) * W;
    std::size_t x = 0;
    for (; x + groupWidth <= n; x += groupWidth) {
        computeBlock<Filter, W, U, R, NB, NX>(g, first + x, first + x + groupWidth - W, out + x,
                                      out + x + groupWidth - W);
    }
    if (x < n) {
        const int count = static_cast<int>((n - x + W - 1) / W);
        computeLastBlock<Filter, W, U, R, NB, NX>(g, count, first + x, first + n - W, out + x,
                                          out + n - W);
    }
}

// Where the interior region lies and how its rows are visited.
struct Region {
    const float *first;  // the input voxel under the first weight of the first interior voxel
    float *out;          // that voxel's output
    std::size_t blocks;  // interior rows along B, at least R
    std::size_t others;  // interior rows along the other axis, stepOther floats apart
    std::size_t stepOther;
    std::size_t n;       // interior voxels per row
    bool blocksOutside;  // B is z: blocks in the outer loop, so that planes are read in order
};

// The interior region, R rows along B at a time; like a row's last vector, the
// last block moves back to end at the last row.
template <typename Filter, int W, int U, int R, int NB, int NX>
void computeRegion(const BlockGeometry &g, const Region &region) {
    const auto visit = [&](std::size_t o, std::size_t b) {
        const std::size_t offset = o * region.stepOther + b * g.inStrideB;
        computeRows<Filter, W, U, R, NB, NX>(g, region.first + offset, region.out + offset, region.n);
    };
    const auto blocks = [&](auto &&each) {
        for (std::size_t b = 0;; b += R) {
            if (b + R > region.blocks) b = region.blocks - R;
            each(b);
            if (b + R == region.blocks) break;
        }
    };
    if (region.blocksOutside) {
        blocks([&](std::size_t b) {
            for (std::size_t o = 0; o < region.others; ++o) visit(o, b);
        });
    } else {
        for (std::size_t o = 0; o < region.others; ++o) {
            blocks([&](std::size_t b) { visit(o, b); });
        }
    }
}

// computeRegion with NB = the element's extent along B if that is one of NB,
// NB + 2, ... below R - 1, else with blocks that take nB at run time: they need
// nB >= R - 1, and an even extent below that takes blocks of one row.
template <typename Filter, int W, int U, int R, int NB, int NX>
void computeRegionFor(const BlockGeometry &g, const Region &region) {
    if constexpr (NB < R - 1) {
        if (g.nB == static_cast<std::size_t>(NB)) {
            computeRegion<Filter, W, U, R, NB, NX>(g, region);
        } else {
            computeRegionFor<Filter, W, U, R, NB + 2, NX>(g, region);
        }
    } else if (g.nB + 1 >= static_cast<std::size_t>(R)) {
        computeRegion<Filter, W, U, R, 0, NX>(g, region);
    } else {
        computeRegion<Filter, W, U, 1, 0, NX>(g, region);
    }
}

// The whole interior region. The output must not overlap the input or the element:
// a recomputed voxel must read what it read the first time.
template <typename Filter, int W, int U, int R>
void movingFilter(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    const double total = Filter::total(stEl, element);
    const AxisRange zRange = interior(volume.nz, element.nz);
    const AxisRange yRange = interior(volume.ny, element.ny);
    const AxisRange xRange = interior(volume.nx, element.nx);
    if (xRange.empty() || yRange.empty() || zRange.empty()) return;
    const std::size_t planeSize = volume.ny * volume.nx, nx1 = volume.nx;
    const std::size_t elementPlane = element.ny * element.nx;

    // Blocks along z for elements one row tall and more than one plane deep, else along y.
    const bool alongZ = element.ny == 1 && element.nz > 1;
    std::size_t shift = 0;
    if constexpr (Filter::shifted) {
        const std::size_t tap = shiftTap(reinterpret_cast<const UnalignedFloat *>(stEl), element);
        shift = tap / elementPlane * planeSize + tap % elementPlane / element.nx * nx1 +
                tap % element.nx;
    }
    const BlockGeometry g =
        alongZ ? BlockGeometry{stEl, total, shift, element.ny, element.nz, element.nx,
                               nx1, planeSize, element.nx}
               : BlockGeometry{stEl, total, shift, element.nz, element.ny, element.nx,
                               planeSize, nx1, elementPlane};
    const Region region = {imIn,
                           imOu + zRange.min * planeSize + yRange.min * nx1 + xRange.min,
                           alongZ ? zRange.size() : yRange.size(),
                           alongZ ? yRange.size() : zRange.size(),
                           alongZ ? nx1 : planeSize,
                           xRange.size(),
                           alongZ};
    // Elements one voxel wide get loops with that width built in.
    if (region.blocks < static_cast<std::size_t>(R)) {
        computeRegion<Filter, W, U, 1, 0, 0>(g, region);
    } else if (element.nx == 1) {
        computeRegionFor<Filter, W, U, R, 1, 1>(g, region);
    } else {
        computeRegionFor<Filter, W, U, R, 1, 0>(g, region);
    }
}

}  // namespace

#undef MOVING_INLINE
