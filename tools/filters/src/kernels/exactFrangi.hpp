// Frangi's measure on the module's eigen-solver (the solver="exact" path),
// written once for every target and compiled by targetKernels.cpp after
// ridgeMeasures.hpp. Include it only there.
//
// Per voxel, in float32 operations of a fixed order (each correctly rounded,
// -ffp-contract=off), on the eigenvalues valA >= valB >= valC times the scale:
//   by magnitude |l1| <= |l2| <= |l3|: l3 is valC where |valC| >= |valA|, else
//   valA; l1 is valB where |valB| is at most the other one's, else that one;
//   Ra = |l2| / |l3|, Rb = |l1| / sqrt(|l2| |l3|),
//   terms = (1 - exp(-(Ra Ra) / 2 alpha^2)) exp(-(Rb Rb) / 2 beta^2), 0 unless
//   l2 and l3 have the ridges' sign,
//   S^2 = (v0 v0 + v1 v1) + v2 v2,
//   response = terms (1 - exp(-S^2 / 2 gamma^2)).
// exp is ridgeMeasures.hpp's ownExp of the float32 argument, rounded to
// float32: the same bits on every target, compiler and CPU.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "ridgeKernels.hpp"

namespace {

// values[i] = exp(values[i]) rounded to float32, for i < n, L * P at a time.
template <int L, int P>
void exactExps(float *values, std::size_t n) {
    constexpr std::size_t lanes = L * P;
    for (std::size_t first = 0; first < n; first += lanes) {
        const std::size_t count = std::min(lanes, n - first);
        const Wide<L, P> e = ownExp(loadGroup<L, P>(values + first, count, 0.0f));
        UnalignedFloat narrowed[lanes];
        storeNarrowed(narrowed, e);
        std::memcpy(values + first, narrowed, count * sizeof(float));
    }
}

// NaN when either is NaN (the first if both), else the larger or the smaller.
inline float largerOrNan(float a, float b) { return a != a ? a : b != b ? b : a < b ? b : a; }
inline float smallerOrNan(float a, float b) { return a != a ? a : b != b ? b : b < a ? b : a; }

// Frangi's response (the file's formulas) of n voxels from their twelve
// eigen-results (eigen: valA, valB, valC, then the vectors of A, B and C),
// folded into call's running outputs (best, and with directions bestSigma and
// the vector of l1) where call.first is set or it is larger than best (NaN
// never is). With largestOnly, writes nothing and returns the largest finite
// S^2 (-DBL_MAX without one). call.measure.p holds 2 alpha^2, 2 beta^2 and
// 2 gamma^2, rounded to float32 here.
template <int L, int P>
double exactFrangi(const RidgeCall &call, const float *const eigen[12], std::size_t n,
                   bool largestOnly) {
    const float scale = call.scale;
    const float plate = static_cast<float>(call.measure.p[0]);
    const float blob = static_cast<float>(call.measure.p[1]);
    const float divisor = static_cast<float>(call.measure.p[2]);
    const bool black = call.measure.blackRidges;
    if (largestOnly) {
        double largest = -DBL_MAX;
        for (std::size_t i = 0; i < n; ++i) {
            const float v0 = eigen[0][i] * scale, v1 = eigen[1][i] * scale, v2 = eigen[2][i] * scale;
            float s2 = v0 * v0;
            s2 += v1 * v1;
            s2 += v2 * v2;
            if (std::isfinite(s2) && s2 > largest) largest = s2;
        }
        return largest;
    }
    // Per thread: the three exp arguments, the sign test and l1's vector choice.
    thread_local std::vector<float> scratch;
    thread_local std::vector<unsigned char> flags;
    if (scratch.size() < 3 * n) scratch.resize(3 * n);
    if (flags.size() < n) flags.resize(n);
    float *const plateExp = scratch.data(), *const blobExp = plateExp + n, *const structureExp = blobExp + n;
    enum : unsigned char { sought = 1, bSmallest = 2, cLargest = 4 };
    for (std::size_t i = 0; i < n; ++i) {
        const float v0 = eigen[0][i] * scale, v1 = eigen[1][i] * scale, v2 = eigen[2][i] * scale;
        const float ma = std::fabs(v0), mb = std::fabs(v1), mc = std::fabs(v2);
        const bool c = mc >= ma;
        const float l3 = c ? v2 : v0, other = c ? v0 : v2;
        const float m3 = largerOrNan(ma, mc), mOther = smallerOrNan(ma, mc);
        const bool b = mb <= mOther;
        const float l2 = b ? other : v1;
        const float a1 = smallerOrNan(mb, mOther), a2 = largerOrNan(mb, mOther), a3 = m3;
        const bool sign = black ? (l2 > 0.0f && l3 > 0.0f) : (l2 < 0.0f && l3 < 0.0f);
        const float ra = a2 / a3, rb = a1 / std::sqrt(a2 * a3);
        plateExp[i] = -(ra * ra) / plate;
        blobExp[i] = -(rb * rb) / blob;
        float s2 = v0 * v0;
        s2 += v1 * v1;
        s2 += v2 * v2;
        structureExp[i] = -s2 / divisor;
        flags[i] = static_cast<unsigned char>((sign ? sought : 0) | (b ? bSmallest : 0) |
                                              (c ? cLargest : 0));
    }
    exactExps<L, P>(plateExp, 3 * n);
    const bool directions = call.bestSigma != nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        float terms = 1.0f - plateExp[i];
        terms *= blobExp[i];
        if (!(flags[i] & sought)) terms = 0.0f;
        const float response = terms * (1.0f - structureExp[i]);
        if (!call.first && !(response > call.best[i])) continue;
        call.best[i] = response;
        if (directions) {
            // The vector of l1: valB's where valB is l1, else valA's where
            // valC is l3, else valC's.
            const int from = flags[i] & bSmallest ? 6 : flags[i] & cLargest ? 3 : 9;
            call.bestSigma[i] = call.sigma;
            for (int axis = 0; axis < 3; ++axis) call.direction[axis][i] = eigen[from + axis][i];
        }
    }
    return 0.0;
}

}  // namespace
