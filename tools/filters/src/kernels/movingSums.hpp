// What defines the moving filters' bits, written once for the sequential loops
// (V = float) and the vectorised ones (V = a vector of floats, one voxel per
// lane): the per-voxel sums, their final formulas, the element sums and the
// interior bounds. Every product, sum and quotient is one IEEE operation (float32
// for the module's filters, double for the centred variance), summed in window
// order from +0.0; build with -ffp-contract=off so that no multiply and add are
// fused.
//
// A filter names its weight total (total()) and whether its sums start from the
// window's value at a shift tap (shifted, start(V shift)) or from nothing (start()).
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "unalignedFloat.hpp"
#include "volumeShape.hpp"

// Internal linkage: files built for different instruction sets each keep their
// own copy, so the linker can never hand one file's AVX-512 code to another.
namespace {

// The sum of all weights in storage order, from +0.0. Not a template: a
// template would deduce plain float from an UnalignedFloat argument (Clang
// does), dropping its alignment of 1.
inline float elementSum(const UnalignedFloat *stEl, VolumeShape element) {
    float stEl_sum = 0.0f;
    const std::size_t count = element.count();
    for (std::size_t idSt = 0; idSt < count; ++idSt) stEl_sum += stEl[idSt];
    return stEl_sum;
}

// The same sum in double: each float weight is exact in double, added in
// storage order from +0.0.
inline double elementSumDouble(const UnalignedFloat *stEl, VolumeShape element) {
    double total = 0.0;
    const std::size_t count = element.count();
    for (std::size_t idSt = 0; idSt < count; ++idSt) total += static_cast<float>(stEl[idSt]);
    return total;
}

// The module's filters: their float32 weight sum, carried as a double (exact)
// and narrowed back before use.
struct FloatTotal {
    static constexpr bool shifted = false;
    static double total(const UnalignedFloat *stEl, VolumeShape element) {
        return elementSum(stEl, element);
    }
};

// The per-voxel sum of the weighted mean and its final value.
struct AverageSums : FloatTotal {
    template <typename V>
    struct Sums {
        V im_sum;

        void start() { im_sum = V{}; }
        void add(V value, float weight) { im_sum += value * weight; }
        V result(double total) const { return im_sum / static_cast<float>(total); }
    };
};

// The per-voxel sums of the weighted variance and their final value: the
// square of im_sum is formed first, and stEl_sum divides twice.
struct VarianceSums : FloatTotal {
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
        V result(double total) const {
            const float stEl_sum = static_cast<float>(total);
            const V p = im_sum * im_sum;
            const V q = p / stEl_sum;
            const V d = im_sum2 - q;
            return d / stEl_sum;
        }
    };
};

// The float lanes of V as doubles, in `parts` vectors of the target's native
// width: two halves for a vector of floats, one plain double for a float.
// (Generic vectors twice the native width are split badly by some compilers.)
template <int N>
struct HalfLanes {
    typedef float floats __attribute__((vector_size(N * sizeof(float))));
    typedef double doubles __attribute__((vector_size(N * sizeof(double))));
    typedef long long mask __attribute__((vector_size(N * sizeof(double))));
};

template <typename V>
struct WideLanes {
    static constexpr int parts = 2;
    static constexpr int half = static_cast<int>(sizeof(V) / sizeof(float) / 2);
    typedef typename HalfLanes<half>::floats Half;
    typedef typename HalfLanes<half>::doubles type;
    typedef typename HalfLanes<half>::mask Mask;

    // Exact either way; x86 takes the instructions that convert whole vectors,
    // which compilers do not always find for generic vectors.
    static void widen(V value, type (&wide)[parts]) {
#if defined(__AVX512F__)
        if constexpr (half == 8) {
            // The zero-masked forms, all lanes kept: GCC 12 reports the plain
            // ones' "undefined" pass-through operand as uninitialised.
            const __m512d all = _mm512_castps_pd(reinterpret_cast<__m512>(value));
            const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, all, 0));
            const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, all, 1));
            wide[0] = reinterpret_cast<type>(_mm512_maskz_cvtps_pd(0xFF, low));
            wide[1] = reinterpret_cast<type>(_mm512_maskz_cvtps_pd(0xFF, high));
            return;
        }
#endif
#if defined(__AVX__)
        if constexpr (half == 4) {
            const __m256 all = reinterpret_cast<__m256>(value);
            wide[0] = reinterpret_cast<type>(_mm256_cvtps_pd(_mm256_castps256_ps128(all)));
            wide[1] = reinterpret_cast<type>(_mm256_cvtps_pd(_mm256_extractf128_ps(all, 1)));
            return;
        }
#endif
#if defined(__SSE2__)
        if constexpr (half == 2) {
            const __m128 all = reinterpret_cast<__m128>(value);
            wide[0] = reinterpret_cast<type>(_mm_cvtps_pd(all));
            wide[1] = reinterpret_cast<type>(_mm_cvtps_pd(_mm_movehl_ps(all, all)));
            return;
        }
#endif
        Half halves[parts];
        __builtin_memcpy(halves, &value, sizeof value);
        for (int p = 0; p < parts; ++p) wide[p] = __builtin_convertvector(halves[p], type);
    }
    // Each lane rounded to nearest, as a scalar conversion rounds it.
    static V narrow(const type (&wide)[parts]) {
#if defined(__AVX512F__)
        if constexpr (half == 8) {
            // Zero-masked forms, all lanes kept, as in widen.
            const __m256 lo = _mm512_maskz_cvtpd_ps(0xFF, reinterpret_cast<__m512d>(wide[0]));
            const __m256 hi = _mm512_maskz_cvtpd_ps(0xFF, reinterpret_cast<__m512d>(wide[1]));
            return reinterpret_cast<V>(_mm512_maskz_insertf64x4(
                0xFF, _mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
        }
#endif
#if defined(__AVX__)
        if constexpr (half == 4) {
            const __m128 lo = _mm256_cvtpd_ps(reinterpret_cast<__m256d>(wide[0]));
            const __m128 hi = _mm256_cvtpd_ps(reinterpret_cast<__m256d>(wide[1]));
            return reinterpret_cast<V>(_mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1));
        }
#endif
#if defined(__SSE2__)
        if constexpr (half == 2) {
            const __m128 lo = _mm_cvtpd_ps(reinterpret_cast<__m128d>(wide[0]));
            const __m128 hi = _mm_cvtpd_ps(reinterpret_cast<__m128d>(wide[1]));
            return reinterpret_cast<V>(_mm_movelh_ps(lo, hi));
        }
#endif
        Half halves[parts];
        for (int p = 0; p < parts; ++p) halves[p] = __builtin_convertvector(wide[p], Half);
        V value;
        __builtin_memcpy(&value, halves, sizeof value);
        return value;
    }
    // Lanes below 0 become +0.0; NaN and the others stay.
    static type clampAtZero(type value) {
        const Mask below = value < type{};
        return reinterpret_cast<type>(reinterpret_cast<Mask>(value) & ~below);
    }
};
template <>
struct WideLanes<float> {
    static constexpr int parts = 1;
    typedef double type;

    static void widen(float value, type (&wide)[parts]) { wide[0] = value; }
    static float narrow(const type (&wide)[parts]) { return static_cast<float>(wide[0]); }
    static type clampAtZero(type value) { return value < 0.0 ? 0.0 : value; }
};

// The companion's weighted variance sum(w (v - m)^2) / sum(w), m = sum(w v) / sum(w),
// for finite weights >= 0 with a positive sum (the caller checks them). Each
// window is shifted by its own value s at the shift tap (shiftTap()), then, in
// double, in window order from +0.0:
//     for each tap with w > 0:  d = v - s,  t = d * w,  s1 += t,  s2 += t * d;
//     m' = s1 / W,  result = max(0, (s2 - m' * s1) / W)  rounded to float32,
// with W the weights' double sum. The shift keeps the sums on the scale of the
// window's spread, not of its mean: a window whose weighted values are all
// equal gives exactly +0.0, and the cancellation in s2 - m' s1 is at most
// W / w_shift <= the number of weights (the shift tap has the largest weight).
// Values under a zero weight are not read (a NaN there does not reach the
// result, unlike the module's filters); a NaN or infinity under a positive
// weight gives NaN, and a variance beyond float32's range gives +inf.
struct CentredVarianceSums {
    static constexpr bool shifted = true;
    static double total(const UnalignedFloat *stEl, VolumeShape element) {
        return elementSumDouble(stEl, element);
    }

    template <typename V>
    struct Sums {
        typedef WideLanes<V> Wide;
        typedef typename Wide::type D;
        static constexpr int parts = Wide::parts;
        D shift[parts], s1[parts], s2[parts];

        void start(V value) {
            Wide::widen(value, shift);
            for (int p = 0; p < parts; ++p) s1[p] = s2[p] = D{};
        }
        void add(V value, float weight) {
            if (weight == 0.0f) return;  // not in the window
            D wide[parts];
            Wide::widen(value, wide);
            if (weight == 1.0f) {  // d * 1 is d: the same bits, one multiply fewer
                for (int p = 0; p < parts; ++p) {
                    const D d = wide[p] - shift[p];
                    s1[p] += d;
                    s2[p] += d * d;
                }
                return;
            }
            const double w = weight;
            for (int p = 0; p < parts; ++p) {
                const D d = wide[p] - shift[p];
                const D t = d * w;
                s1[p] += t;
                s2[p] += t * d;
            }
        }
        V result(double total) const {
            D spread[parts];
            for (int p = 0; p < parts; ++p) {
                const D mean = s1[p] / total;
                spread[p] = Wide::clampAtZero((s2[p] - mean * s1[p]) / total);
            }
            return Wide::narrow(spread);
        }
    };
};

// The shift tap of the centred variance, as a storage index into the element:
// the centre when its weight is the largest, else the first largest weight in
// storage order.
inline std::size_t shiftTap(const UnalignedFloat *stEl, VolumeShape element) {
    const std::size_t centre =
        ((element.nz / 2) * element.ny + element.ny / 2) * element.nx + element.nx / 2;
    std::size_t best = centre;
    float largest = stEl[centre];
    const std::size_t count = element.count();
    for (std::size_t idSt = 0; idSt < count; ++idSt) {
        const float weight = stEl[idSt];
        if (weight > largest) {
            largest = weight;
            best = idSt;
        }
    }
    return best;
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
