// The fast eigen-solver for symmetric 3x3 matrices, written once for every
// target and compiled by targetKernels.cpp at the target's width (one lane for
// the sequential target). Include it only there.
//
// Each lane holds one matrix, widened to double, and runs the same sequence of
// IEEE operations: + - * / and sqrt, all correctly rounded, comparisons and
// selections, and this file's own polynomials for acos, cos and sin (no libm,
// no FMA: build with -ffp-contract=off). So every lane, width, target,
// compiler and CPU gives the same bits.
//
// The eigenvalues come in closed form: with m the mean of the diagonal,
// B = A - mI, p^2 = tr(B^2)/6 and r = det(B) / 2p^3, they are
// m + 2p cos((acos r + 2 pi k)/3). In double, for float32 matrices, that stays
// within about 1e-8 of the largest magnitude even where eigenvalues meet (the
// loss there is the square root of double's precision), well inside float32's
// rounding. The eigenvector of the eigenvalue farther from the middle one is
// the largest cross product of two rows of A - lambda I; the other two are
// the eigenvectors of A restricted to the plane orthogonal to it, a 2x2
// problem solved by one exact Jacobi rotation. The three are orthonormal by
// construction, however close the eigenvalues are. Where the other two
// eigenvalues are closer than p / 128, that 2x2 problem gives them too: the
// closed form's loss near a double eigenvalue would otherwise blur a pair
// within about 1e-8 of each other into their mean (and a member near 0 could
// take the wrong sign).
//
// Everything here has internal linkage: each including file gets its own copy,
// built for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "hessianKernels.hpp"
#include "targetOperations.hpp"

#ifdef __FAST_MATH__
#error "the fast eigen-solver must be built without -ffast-math"
#endif

#define FAST_INLINE inline __attribute__((always_inline))

namespace {

// L matrices per native vector of doubles, P vectors side by side: P
// independent chains keep the long polynomial and division latencies
// overlapped. Every operation is applied vector by vector (GCC splits the
// comparisons of generic vectors wider than the CPU's into scalar ones).
template <int L>
struct FastNative {
    typedef double Real __attribute__((vector_size(L * sizeof(double))));
    typedef std::int64_t Bits __attribute__((vector_size(L * sizeof(double))));
    typedef float Floats __attribute__((vector_size(L * sizeof(float))));
};

template <int L, int P>
struct Wide {
    typename FastNative<L>::Real part[P];
    static constexpr int lanes = L * P;
    static Wide all(double value) {
        Wide r;
        for (int i = 0; i < P; ++i) r.part[i] = typename FastNative<L>::Real{} + value;
        return r;
    }
    double lane(int n) const { return part[n / L][n % L]; }
};

template <int L, int P>
struct WideMask {
    typename FastNative<L>::Bits part[P];
    bool lane(int n) const { return part[n / L][n % L] != 0; }
    bool any() const {
        typename FastNative<L>::Bits merged = part[0];
        for (int i = 1; i < P; ++i) merged |= part[i];
        for (int n = 0; n < L; ++n) {
            if (merged[n]) return true;
        }
        return false;
    }
    bool all() const {
        typename FastNative<L>::Bits merged = part[0];
        for (int i = 1; i < P; ++i) merged &= part[i];
        for (int n = 0; n < L; ++n) {
            if (!merged[n]) return false;
        }
        return true;
    }
};

#define FAST_PARTS(result, expression)                  \
    do {                                                \
        for (int i = 0; i < P; ++i) result.part[i] = expression; \
    } while (0)

#define FAST_BINARY(op)                                                                  \
    template <int L, int P>                                                              \
    FAST_INLINE Wide<L, P> operator op(Wide<L, P> a, Wide<L, P> b) {                     \
        Wide<L, P> r;                                                                    \
        FAST_PARTS(r, a.part[i] op b.part[i]);                                           \
        return r;                                                                        \
    }                                                                                    \
    template <int L, int P>                                                              \
    FAST_INLINE Wide<L, P> operator op(Wide<L, P> a, double b) {                         \
        Wide<L, P> r;                                                                    \
        FAST_PARTS(r, a.part[i] op b);                                                   \
        return r;                                                                        \
    }                                                                                    \
    template <int L, int P>                                                              \
    FAST_INLINE Wide<L, P> operator op(double a, Wide<L, P> b) {                         \
        Wide<L, P> r;                                                                    \
        FAST_PARTS(r, a op b.part[i]);                                                   \
        return r;                                                                        \
    }
FAST_BINARY(+)
FAST_BINARY(-)
FAST_BINARY(*)
FAST_BINARY(/)
#undef FAST_BINARY

#define FAST_COMPARE(op)                                                                 \
    template <int L, int P>                                                              \
    FAST_INLINE WideMask<L, P> operator op(Wide<L, P> a, Wide<L, P> b) {                 \
        WideMask<L, P> r;                                                                \
        FAST_PARTS(r, a.part[i] op b.part[i]);                                           \
        return r;                                                                        \
    }                                                                                    \
    template <int L, int P>                                                              \
    FAST_INLINE WideMask<L, P> operator op(Wide<L, P> a, double b) {                     \
        WideMask<L, P> r;                                                                \
        FAST_PARTS(r, a.part[i] op b);                                                   \
        return r;                                                                        \
    }
FAST_COMPARE(<)
FAST_COMPARE(<=)
FAST_COMPARE(==)
#undef FAST_COMPARE

template <int L, int P>
FAST_INLINE Wide<L, P> operator-(Wide<L, P> a) {
    Wide<L, P> r;
    FAST_PARTS(r, -a.part[i]);
    return r;
}

template <int L, int P>
FAST_INLINE WideMask<L, P> operator&(WideMask<L, P> a, WideMask<L, P> b) {
    WideMask<L, P> r;
    FAST_PARTS(r, a.part[i] & b.part[i]);
    return r;
}

template <int L, int P>
FAST_INLINE WideMask<L, P> operator|(WideMask<L, P> a, WideMask<L, P> b) {
    WideMask<L, P> r;
    FAST_PARTS(r, a.part[i] | b.part[i]);
    return r;
}

// m ? a : b, lane by lane.
template <int L, int P>
FAST_INLINE Wide<L, P> pick(WideMask<L, P> m, Wide<L, P> a, Wide<L, P> b) {
    typedef typename FastNative<L>::Real Real;
    typedef typename FastNative<L>::Bits Bits;
    Wide<L, P> r;
    FAST_PARTS(r, (Real)(((Bits)a.part[i] & m.part[i]) | ((Bits)b.part[i] & ~m.part[i])));
    return r;
}

template <int L, int P>
FAST_INLINE Wide<L, P> absolute(Wide<L, P> a) {
    typedef typename FastNative<L>::Real Real;
    typedef typename FastNative<L>::Bits Bits;
    Wide<L, P> r;
    FAST_PARTS(r, (Real)((Bits)a.part[i] & INT64_MAX));
    return r;
}

// The power of two at or below |a| (a normal, or zero: then zero).
template <int L, int P>
FAST_INLINE Wide<L, P> powerOfTwoBelow(Wide<L, P> a) {
    typedef typename FastNative<L>::Real Real;
    typedef typename FastNative<L>::Bits Bits;
    Wide<L, P> r;
    FAST_PARTS(r, (Real)((Bits)a.part[i] & INT64_C(0x7FF0000000000000)));
    return r;
}

// 1 / u for u a power of two with a biased exponent in 1 .. 2045, exactly, by
// the exponent alone (a division costs more than the rest of the scaling).
template <int L, int P>
FAST_INLINE Wide<L, P> inversePowerOfTwo(Wide<L, P> u) {
    typedef typename FastNative<L>::Real Real;
    typedef typename FastNative<L>::Bits Bits;
    Wide<L, P> r;
    FAST_PARTS(r, (Real)(INT64_C(0x7FE0000000000000) - (Bits)u.part[i]));
    return r;
}

template <int L, int P>
FAST_INLINE Wide<L, P> larger(Wide<L, P> a, Wide<L, P> b) { return pick(a < b, b, a); }

template <int L, int P>
FAST_INLINE Wide<L, P> smaller(Wide<L, P> a, Wide<L, P> b) { return pick(b < a, b, a); }

// The CPU's own correctly rounded square root (targetOperations.hpp).
template <int L, int P>
FAST_INLINE Wide<L, P> squareRoot(Wide<L, P> a) {
    Wide<L, P> r;
    FAST_PARTS(r, nativeRoot<L>(a.part[i]));
    return r;
}

// acos(r) for r in [-1, 1]: asin(z) = z + z^3 f(z^2) on [0, 1/2], with f a
// polynomial of degree 7 interpolating at Chebyshev nodes (in z^2), and
// acos(x) = pi/2 - asin(x) for x <= 1/2 and 2 asin(sqrt((1 - x)/2)) above
// (1 - x is exact there); acos(-x) = pi - acos(x). Error below 3e-12.
template <typename Real>
FAST_INLINE Real arcCosine(Real r) {
    static const double c[] = {0.1666666666549714,   0.07500000598575675,  0.04464235857824596,
                               0.03039763254313381,  0.022132457895107004, 0.019306190861873365,
                               0.005443362151948452, 0.029305059058151863};
    const Real x = absolute(r);
    const auto small = x <= 0.5;
    const Real z = pick(small, x, squareRoot((1.0 - x) * 0.5));
    // The polynomial in Estrin's order: short chains, the same sum every time.
    const Real z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
    const Real poly = ((c[0] + z2 * c[1]) + z4 * (c[2] + z2 * c[3])) +
                      z8 * ((c[4] + z2 * c[5]) + z4 * (c[6] + z2 * c[7]));
    const Real arcSine = z + z * (z2 * poly);
    const Real positive = pick(small, 1.5707963267948966 - arcSine, 2.0 * arcSine);
    return pick(r < 0.0, 3.141592653589793 - positive, positive);
}

// t[0] + t[1] u + ... + t[6] u^6 in Estrin's order, given u^2 and u^4.
template <typename Real>
FAST_INLINE Real estrinSix(const double *t, Real u, Real u2, Real u4) {
    return ((t[0] + u * t[1]) + u2 * (t[2] + u * t[3])) + u4 * ((t[4] + u * t[5]) + u2 * t[6]);
}

// cos and sin of phi in [0, pi/3], by their Taylor series to phi^12 and phi^13
// (error below 3e-11).
template <typename Real>
FAST_INLINE void cosineSine(Real phi, Real &cosine, Real &sine) {
    static const double cosTerms[] = {1.0,  -0.5, 0.041666666666666664, -0.001388888888888889,
                                      2.48015873015873e-05, -2.755731922398589e-07,
                                      2.08767569878681e-09};
    static const double sinTerms[] = {1.0, -0.16666666666666666, 0.008333333333333333,
                                      -0.0001984126984126984, 2.7557319223985893e-06,
                                      -2.505210838544172e-08, 1.6059043836821613e-10};
    // Both polynomials in phi^2, in Estrin's order.
    const Real u = phi * phi, u2 = u * u, u4 = u2 * u2;
    cosine = estrinSix(cosTerms, u, u2, u4);
    sine = estrinSix(sinTerms, u, u2, u4) * phi;
}

template <typename Real>
FAST_INLINE void cross(const Real a[3], const Real b[3], Real out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

template <typename Real>
FAST_INLINE Real dot(const Real a[3], const Real b[3]) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// The symmetric matrices given by their lower triangle (a00, a10, a11, a20,
// a21, a22; finite), one per lane: eigenvalues value[0] >= value[1] >= value[2]
// and, with Vectors, their unit eigenvectors vec[k][0..2] (components along the
// matrix's rows 0, 1, 2; signs arbitrary).
template <bool Vectors, typename Real>
FAST_INLINE void solveFast(const Real a[6], Real value[3], Real vec[3][3]) {
    const Real zero = Real::all(0.0), one = Real::all(1.0);

    // Scaled by the power of two at or below the largest |coefficient|: exact,
    // and every product below stays far from double's underflow and overflow.
    Real big = absolute(a[0]);
    for (int i = 1; i < 6; ++i) big = larger(big, absolute(a[i]));
    Real unit = powerOfTwoBelow(big);
    unit = pick(big == zero, one, unit);
    const Real inverse = inversePowerOfTwo(unit);
    const Real s00 = a[0] * inverse, s10 = a[1] * inverse, s11 = a[2] * inverse;
    const Real s20 = a[3] * inverse, s21 = a[4] * inverse, s22 = a[5] * inverse;

    const Real mean = ((s00 + s11) + s22) * (1.0 / 3.0);
    const Real b00 = s00 - mean, b11 = s11 - mean, b22 = s22 - mean;
    const Real offDiagonal = (s10 * s10 + s20 * s20) + s21 * s21;
    const Real p2 = (((b00 * b00 + b11 * b11) + b22 * b22) + 2.0 * offDiagonal) * (1.0 / 6.0);
    const Real p = squareRoot(p2);
    const Real det = (b00 * (b11 * b22 - s21 * s21) - s10 * (s10 * b22 - s21 * s20)) +
                     s20 * (s10 * s21 - b11 * s20);
    const Real cube = p2 * p;
    // B = 0 (a multiple of the identity) has det = 0: any r gives m three times.
    Real r = (det * 0.5) / pick(cube == zero, one, cube);
    r = larger(smaller(r, one), -one);
    Real cosine, sine;
    cosineSine(arcCosine(r) * (1.0 / 3.0), cosine, sine);
    const Real pc = p * cosine, ps = 1.7320508075688772 * (p * sine);
    const Real top = mean + 2.0 * pc;
    const Real bottom = (mean - pc) - ps;
    const Real middle = larger(smaller((mean - pc) + ps, top), bottom);

    // The eigenvalue farther from the middle one stands alone; the other two
    // are a pair. Where the pair's gap is below p / 128, the closed form's
    // error (about eps p^2 / gap) could hide the sign of a pair member near 0:
    // there the pair is taken again from the 2x2 problem below, accurate to a
    // few eps of the largest magnitude however close the pair is. The same
    // steps run with and without vectors, so the values have the same bits.
    const auto topAlone = (middle - bottom) <= (top - middle);
    const Real gap = pick(topAlone, middle - bottom, top - middle);
    const auto close = gap < p * 0.0078125;
    value[0] = top * unit;
    value[1] = middle * unit;
    value[2] = bottom * unit;
    // Whether a lane is close, asked of each lane's values (not of the mask,
    // which GCC 12's range propagation mishandles on one-lane vectors).
    bool anyClose = false;
    for (int n = 0; n < Real::lanes; ++n) anyClose |= gap.lane(n) < p.lane(n) * 0.0078125;
    if (!Vectors && !anyClose) return;

    // The lone eigenvalue's eigenvector is the largest cross product of two
    // rows of S - lambda I, which has rank 2 there.
    const Real alone = pick(topAlone, top, bottom);
    const Real rows[3][3] = {{s00 - alone, s10, s20}, {s10, s11 - alone, s21},
                             {s20, s21, s22 - alone}};
    Real v[3], candidate[3];
    cross(rows[0], rows[1], v);
    Real best = dot(v, v);
    for (const auto &pair : {std::pair<int, int>{0, 2}, std::pair<int, int>{1, 2}}) {
        cross(rows[pair.first], rows[pair.second], candidate);
        const Real norm2 = dot(candidate, candidate);
        const auto better = best < norm2;
        for (int i = 0; i < 3; ++i) v[i] = pick(better, candidate[i], v[i]);
        best = pick(better, norm2, best);
    }
    // Rank 0 (S = lambda I): any basis; this one takes the axes.
    const auto none = best == zero;
    const Real length = squareRoot(pick(none, one, best));
    v[0] = pick(none, one, v[0] / length);
    v[1] = pick(none, zero, v[1] / length);
    v[2] = pick(none, zero, v[2] / length);

    // An orthonormal basis u, w of the plane orthogonal to v.
    const auto firstLarger = absolute(v[1]) < absolute(v[0]);
    const Real ua = pick(firstLarger, -v[2], zero);
    const Real ub = pick(firstLarger, zero, v[2]);
    const Real uc = pick(firstLarger, v[0], -v[1]);
    const Real uLength = squareRoot((ua * ua + ub * ub) + uc * uc);
    const Real u[3] = {ua / uLength, ub / uLength, uc / uLength};
    Real w[3];
    cross(v, u, w);

    // S on that plane, and the rotation that diagonalises it.
    const Real sRows[3][3] = {{s00, s10, s20}, {s10, s11, s21}, {s20, s21, s22}};
    Real su[3], sw[3];
    for (int i = 0; i < 3; ++i) {
        su[i] = dot(sRows[i], u);
        sw[i] = dot(sRows[i], w);
    }
    const Real m00 = dot(u, su), m01 = dot(u, sw), m11 = dot(w, sw);
    const auto diagonal = m01 == zero;
    const Real theta = (m11 - m00) / (2.0 * pick(diagonal, one, m01));
    Real t = one / (absolute(theta) + squareRoot(theta * theta + 1.0));
    t = pick(theta < zero, -t, t);
    t = pick(diagonal, zero, t);
    const Real first = m00 - t * m01, second = m11 + t * m01;  // the pair's eigenvalues
    const auto firstHigher = second <= first;

    // The close pairs' values, kept in order with the lone one.
    const Real pairHigh = pick(firstHigher, first, second);
    const Real pairLow = pick(firstHigher, second, first);
    const Real refinedTop = pick(topAlone, top, larger(pairHigh, bottom));
    const Real refinedMiddle = pick(topAlone, smaller(pairHigh, top), larger(pairLow, bottom));
    const Real refinedBottom = pick(topAlone, smaller(pairLow, top), bottom);
    value[0] = pick(close, refinedTop, top) * unit;
    value[1] = pick(close, refinedMiddle, middle) * unit;
    value[2] = pick(close, refinedBottom, bottom) * unit;
    if constexpr (!Vectors) return;

    const Real c = one / squareRoot(t * t + 1.0);
    const Real s = t * c;
    Real higher[3], lower[3];
    for (int i = 0; i < 3; ++i) {
        const Real e1 = c * u[i] - s * w[i];  // eigenvalue m00 - t m01
        const Real e2 = s * u[i] + c * w[i];  // eigenvalue m11 + t m01
        higher[i] = pick(firstHigher, e1, e2);
        lower[i] = pick(firstHigher, e2, e1);
    }
    for (int i = 0; i < 3; ++i) {
        vec[0][i] = pick(topAlone, v[i], higher[i]);
        vec[1][i] = pick(topAlone, higher[i], lower[i]);
        vec[2][i] = pick(topAlone, lower[i], v[i]);
    }
}

template <int L, int P>
FAST_INLINE Wide<L, P> loadWidened(const UnalignedFloat *from) {
    Wide<L, P> r;
    for (int i = 0; i < P; ++i) {
        typename FastNative<L>::Floats floats;
        __builtin_memcpy(&floats, from + i * L, sizeof floats);
        r.part[i] = __builtin_convertvector(floats, typename FastNative<L>::Real);
    }
    return r;
}

// The L * P values from `from`, widened; with count < L * P only count are
// read, the other lanes holding fill.
template <int L, int P>
FAST_INLINE Wide<L, P> loadGroup(const UnalignedFloat *from, std::size_t count, float fill) {
    constexpr std::size_t lanes = L * P;
    if (count >= lanes) return loadWidened<L, P>(from);
    UnalignedFloat padded[lanes];
    for (std::size_t lane = 0; lane < lanes; ++lane) padded[lane] = lane < count ? from[lane] : fill;
    return loadWidened<L, P>(padded);
}

// value rounded to float32 and widened again.
template <int L, int P>
FAST_INLINE Wide<L, P> roundedToFloat(Wide<L, P> value) {
    Wide<L, P> r;
    FAST_PARTS(r, __builtin_convertvector(
                      __builtin_convertvector(value.part[i], typename FastNative<L>::Floats),
                      typename FastNative<L>::Real));
    return r;
}

template <int L, int P>
FAST_INLINE void storeNarrowed(UnalignedFloat *to, Wide<L, P> value) {
    for (int i = 0; i < P; ++i) {
        const typename FastNative<L>::Floats floats =
            __builtin_convertvector(value.part[i], typename FastNative<L>::Floats);
        __builtin_memcpy(to + i * L, &floats, sizeof floats);
    }
}

// The fast analysis of call.nPoints voxels, L * P at a time: the three eigenvalues
// and, with Vectors, the nine vector components (outputs 3..11). All six inputs
// of a group are read before any output is written. Voxels with a non-finite
// input take hessianSequential, the exact solver.
template <int L, int P, bool Vectors>
void fastEigenLanes(const HessianCall &call) {
    typedef Wide<L, P> Real;
    typedef WideMask<L, P> Mask;
    constexpr std::size_t lanes = L * P;
    const UnalignedFloat *const inputs[6] = {call.hzz, call.hyz, call.hyy,
                                             call.hxz, call.hxy, call.hxx};
    constexpr int outputs = Vectors ? 12 : 3;
    for (std::size_t first = 0; first < call.nPoints; first += lanes) {
        const std::size_t count = call.nPoints - first < lanes ? call.nPoints - first : lanes;
        const bool whole = count == lanes;
        Real a[6];
        Mask finite = Real::all(0.0) == 0.0;
        for (int k = 0; k < 6; ++k) {
            a[k] = loadGroup<L, P>(inputs[k] + first, count, 0.0f);
            finite = finite & ((a[k] - a[k]) == 0.0);  // false for infinities and NaNs
        }
        bool allFinite = true;
        for (std::size_t lane = 0; lane < lanes; ++lane) allFinite = allFinite && finite.lane(lane);
        if (!allFinite) {
            for (int k = 0; k < 6; ++k) a[k] = pick(finite, a[k], Real::all(0.0));
        }
        Real value[3], vec[3][3];
        solveFast<Vectors>(a, value, vec);
        const Real *out[12] = {&value[0], &value[1], &value[2]};
        for (int pair = 0; pair < 3; ++pair) {
            for (int row = 0; row < 3; ++row) out[3 + 3 * pair + row] = &vec[pair][row];
        }
        if (whole && allFinite) {
            for (int o = 0; o < outputs; ++o) storeNarrowed(call.val[o] + first, *out[o]);
            continue;
        }
        for (int o = 0; o < outputs; ++o) {
            UnalignedFloat results[lanes];
            storeNarrowed(results, *out[o]);
            for (std::size_t lane = 0; lane < count; ++lane) {
                if (finite.lane(lane)) call.val[o][first + lane] = results[lane];
            }
        }
        for (std::size_t lane = 0; lane < count; ++lane) {
            if (finite.lane(lane)) continue;
            const std::size_t n = first + lane;
            UnalignedFloat scratch[12];
            HessianCall one = {inputs[0] + n, inputs[1] + n, inputs[2] + n,
                               inputs[3] + n, inputs[4] + n, inputs[5] + n, {}, 1};
            for (int o = 0; o < 12; ++o) one.val[o] = o < outputs ? call.val[o] + n : scratch + o;
            hessianSequential(one);
        }
    }
}

}  // namespace

// FAST_INLINE and FAST_PARTS stay defined for ridgeMeasures.hpp.
