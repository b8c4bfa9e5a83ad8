// The instruction-set operations of the generic kernel headers (fastEigen.hpp,
// ridgeMeasures.hpp), in one place per target: each is the intrinsic of the
// instruction set the including file is built for, or a plain form where that
// set has none. The generic headers name the operation and never an
// intrinsic, so every target runs the same sequence of IEEE operations.
//
// Everything here has internal linkage: each including file gets its own copy,
// built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avx512Root.hpp"
#include "unalignedFloat.hpp"
#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// The CPU's own correctly rounded square root of a vector of L doubles.
template <int L, typename Real>
inline __attribute__((always_inline)) Real nativeRoot(Real a) {
#if defined(__AVX512F__)
    if constexpr (L == 8) return avx512SquareRoot(a);
#endif
#if defined(__AVX__)
    if constexpr (L == 4) return _mm256_sqrt_pd(a);
#endif
#if defined(__SSE2__)
    if constexpr (L == 2) return _mm_sqrt_pd(a);
#elif defined(__aarch64__)
    if constexpr (L == 2) return vsqrtq_f64(a);
#endif
    Real r;
    for (int lane = 0; lane < L; ++lane) r[lane] = __builtin_sqrt(a[lane]);
    return r;
}

// Mask compress of eight float lanes: laneCompress says whether this target
// packs them by one permutation. Without it the operations below do nothing
// and the callers take their one-lane loops.
#if defined(__AVX2__)
constexpr bool laneCompress = true;

// For each mask of 8 lanes, one byte per lane from the lowest: front, the
// lanes set in order (the permutation that moves them to the front of a
// vector); back, for each lane set, its place among them (the permutation
// that moves them back).
struct LaneOrders {
    std::uint64_t front[256], back[256];
    constexpr LaneOrders() : front(), back() {
        for (unsigned mask = 0; mask < 256; ++mask) {
            std::uint64_t to = 0, from = 0;
            int filled = 0;
            for (unsigned lane = 0; lane < 8; ++lane) {
                if (!(mask >> lane & 1u)) continue;
                to |= static_cast<std::uint64_t>(lane) << (8 * filled);
                from |= static_cast<std::uint64_t>(filled) << (8 * lane);
                ++filled;
            }
            front[mask] = to;
            back[mask] = from;
        }
    }
};
constexpr LaneOrders laneOrders;

// A LaneOrders entry as 8 lane indices.
inline __m256i laneOrder(std::uint64_t entry) {
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(entry)));
}

// Movemask: one bit per lane, from the lowest, of the 8 int32 lane masks (all
// bits set or none) at lanes.
inline unsigned laneBits(const void *lanes) {
    __m256i value;
    __builtin_memcpy(&value, lanes, sizeof value);
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(value)));
}

// The lanes of the 8 floats at from that bits sets, moved to the front in
// order and stored as 8 floats at to (the other lanes after them).
inline void compressFront(const UnalignedFloat *from, unsigned bits, float *to) {
    __m256 values;
    __builtin_memcpy(&values, from, sizeof values);
    const __m256 front = _mm256_permutevar8x32_ps(values, laneOrder(laneOrders.front[bits]));
    __builtin_memcpy(to, &front, sizeof front);
}

// The first floats at from (as many as bits has set; 8 are read) moved back
// to the lanes bits sets, +0.0 in the others; with fold, each lane the larger
// of that and the float at to (to's where it is not larger, NaN included);
// stored as 8 floats at to.
inline void expandBack(const float *from, unsigned bits, UnalignedFloat *to, bool fold) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i lanes =
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), bit), bit);
    __m256 now;
    __builtin_memcpy(&now, from, sizeof now);
    now = _mm256_and_ps(_mm256_permutevar8x32_ps(now, laneOrder(laneOrders.back[bits])),
                        _mm256_castsi256_ps(lanes));
    if (fold) {
        __m256 before;
        __builtin_memcpy(&before, to, sizeof before);
        now = _mm256_blendv_ps(before, now, _mm256_cmp_ps(now, before, _CMP_GT_OQ));
    }
    __builtin_memcpy(to, &now, sizeof now);
}
#else
constexpr bool laneCompress = false;
inline unsigned laneBits(const void *) { return 0; }
inline void compressFront(const UnalignedFloat *, unsigned, float *) {}
inline void expandBack(const float *, unsigned, UnalignedFloat *, bool) {}
#endif

}  // namespace
