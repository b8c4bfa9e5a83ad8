// The vectorised hessian, written once and compiled by targetKernels.cpp for the
// targets with AVX2 and AVX-512F. Include it only there (and in the soak check).
//
// Each lane holds its own voxel and repeats, operation for operation, what
// Eigen::SelfAdjointEigenSolver<Matrix3d> does when constructed from the matrix
// (Eigen 3.4.0): scaling by the largest |coefficient| (a true division), the 3x3
// Householder tridiagonalisation, implicit symmetric QR steps with the Wilkinson
// shift, Givens rotations with every branch of Eigen's construction and Eigen's
// hypot, the deflation tests, the iteration cap, the sort with column swaps, the
// rescale. Where Eigen branches, a lane takes the branch through a mask; every
// IEEE operation, its operands and its rounding stay those of the scalar solver,
// so each lane gets the scalar bits. Rewrites used below are exact for finite
// values (a - b is a + (-b); -(-s) is s). Voxels with a non-finite input go to the
// scalar solver itself: there the sign and payload of NaNs are the compiler's
// choice, which no other sequence can promise to repeat.
//
// Everything here has internal linkage: each including file gets its own copy,
// built for its own instruction set.
#pragma once

// Eigen's version macros only; this file uses nothing else from Eigen.
#include <Eigen/src/Core/util/Macros.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "avx512Root.hpp"
#include "hessianKernels.hpp"

#ifdef __FAST_MATH__
#error "the hessian kernels must be built without -ffast-math"
#endif
// The sequence below is Eigen 3.4.0's; another Eigen may solve differently.
static_assert(EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4 && EIGEN_MINOR_VERSION == 0,
              "the vectorised hessian repeats Eigen 3.4.0's eigen-solver; check the sequence "
              "of the Eigen in use before building it");

namespace {

// The instruction sets: a native vector of doubles, its masks, and the few
// operations that differ between them. Arithmetic uses GCC's vector operators,
// one instruction each.
#if defined(__AVX512F__)
struct Avx512Lanes {
    typedef __m512d Vector;
    typedef __mmask8 Mask;
    static const int width = 8;
    static Mask less(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static Mask lessEqual(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static Mask equal(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static Mask notEqual(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
    static Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    static Mask invert(Mask a) { return static_cast<Mask>(~a); }
    static unsigned laneBits(Mask a) { return a; }
    static Vector select(Mask m, Vector a, Vector b) { return _mm512_mask_blend_pd(m, b, a); }
    static Vector sqrt(Vector a) { return avx512SquareRoot(a); }
    // Copies, not intrinsics, move the floats: the arrays' float type has an
    // alignment of 1, which the intrinsics' float* parameters do not admit.
    static Vector load(const UnalignedFloat *from) {
        __m256 floats;
        __builtin_memcpy(&floats, from, sizeof floats);
        return __builtin_convertvector(floats, Vector);
    }
    static void store(UnalignedFloat *to, Vector a) {
        const __m256 floats = __builtin_convertvector(a, __m256);
        __builtin_memcpy(to, &floats, sizeof floats);
    }
};
#endif

#if defined(__AVX2__)
struct Avx2Lanes {
    typedef __m256d Vector;
    typedef __m256d Mask;
    static const int width = 4;
    static Mask less(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Mask lessEqual(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static Mask equal(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static Mask notEqual(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
    static Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
    static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
    static Mask invert(Mask a) { return _mm256_xor_pd(a, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))); }
    static unsigned laneBits(Mask a) { return static_cast<unsigned>(_mm256_movemask_pd(a)); }
    static Vector select(Mask m, Vector a, Vector b) { return _mm256_blendv_pd(b, a, m); }
    static Vector sqrt(Vector a) { return _mm256_sqrt_pd(a); }
    static Vector load(const UnalignedFloat *from) {
        __m128 floats;
        __builtin_memcpy(&floats, from, sizeof floats);
        return _mm256_cvtps_pd(floats);
    }
    static void store(UnalignedFloat *to, Vector a) {
        const __m128 floats = _mm256_cvtpd_ps(a);
        __builtin_memcpy(to, &floats, sizeof floats);
    }
};
#endif

// N native vectors side by side: Isa::width * N lanes of doubles. More than one
// native vector per value gives the processor independent work to overlap.
template <typename Isa, int N>
struct Real {
    typename Isa::Vector part[N];
};

template <typename Isa, int N>
struct Mask {
    typename Isa::Mask part[N];
};

#define VOLUMEOPS_LANEWISE(result, expression) \
    _Pragma("GCC unroll 8") for (int i = 0; i < N; ++i) result.part[i] = (expression)

template <typename I, int N>
inline Real<I, N> operator+(Real<I, N> a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a.part[i] + b.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator-(Real<I, N> a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a.part[i] - b.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator*(Real<I, N> a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a.part[i] * b.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator/(Real<I, N> a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a.part[i] / b.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator-(Real<I, N> a) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, -a.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator+(double a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a + b.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator*(double a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a * b.part[i]); return r; }
template <typename I, int N>
inline Real<I, N> operator*(Real<I, N> a, double b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a.part[i] * b); return r; }
template <typename I, int N>
inline Real<I, N> operator/(double a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, a / b.part[i]); return r; }

template <typename I, int N>
inline Mask<I, N> operator<(Real<I, N> a, Real<I, N> b) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::less(a.part[i], b.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> operator<=(Real<I, N> a, Real<I, N> b) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::lessEqual(a.part[i], b.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> operator>(Real<I, N> a, Real<I, N> b) { return b < a; }
template <typename I, int N>
inline Mask<I, N> operator==(Real<I, N> a, Real<I, N> b) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::equal(a.part[i], b.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> operator!=(Real<I, N> a, Real<I, N> b) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::notEqual(a.part[i], b.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> operator&(Mask<I, N> a, Mask<I, N> b) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::both(a.part[i], b.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> operator|(Mask<I, N> a, Mask<I, N> b) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::either(a.part[i], b.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> operator~(Mask<I, N> a) { Mask<I, N> m; VOLUMEOPS_LANEWISE(m, I::invert(a.part[i])); return m; }
template <typename I, int N>
inline Mask<I, N> &operator&=(Mask<I, N> &a, Mask<I, N> b) { return a = a & b; }
template <typename I, int N>
inline Mask<I, N> &operator|=(Mask<I, N> &a, Mask<I, N> b) { return a = a | b; }

// m ? a : b, lane by lane.
template <typename I, int N>
inline Real<I, N> select(Mask<I, N> m, Real<I, N> a, Real<I, N> b) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, I::select(m.part[i], a.part[i], b.part[i])); return r; }

template <typename I, int N>
inline Real<I, N> sqrtLanes(Real<I, N> a) { Real<I, N> r; VOLUMEOPS_LANEWISE(r, I::sqrt(a.part[i])); return r; }

template <typename I, int N>
inline Real<I, N> absLanes(Real<I, N> a) {
    typedef std::int64_t Bits __attribute__((vector_size(sizeof(typename I::Vector))));
    Real<I, N> r;
    VOLUMEOPS_LANEWISE(r, (typename I::Vector)((Bits)a.part[i] & INT64_MAX));
    return r;
}

template <typename I, int N>
inline Real<I, N> broadcast(double value) {
    Real<I, N> r;
    VOLUMEOPS_LANEWISE(r, (typename I::Vector{}) + value);
    return r;
}

// One bit per lane, lane 0 lowest.
template <typename I, int N>
inline unsigned long long laneBits(Mask<I, N> m) {
    unsigned long long bits = 0;
    for (int i = 0; i < N; ++i) bits |= static_cast<unsigned long long>(I::laneBits(m.part[i])) << (i * I::width);
    return bits;
}

template <typename I, int N>
inline bool anyLane(Mask<I, N> m) { return laneBits(m) != 0; }

#undef VOLUMEOPS_LANEWISE

// JacobiRotation::makeGivens(p, q) for q != 0 (the QR step never calls it with
// q == 0): the c and s of every lane.
template <typename I, int N>
inline void makeGivens(Real<I, N> p, Real<I, N> q, Real<I, N> &c, Real<I, N> &s) {
    typedef Real<I, N> V;
    // |p| > |q|: t = q/p, u = sqrt(1 + t*t), negated if p < 0, c = 1/u, s = -t*c.
    // Otherwise: t = p/q, u likewise, negated if q < 0, s = -1/u, c = -t*s.
    const V zero = broadcast<I, N>(0.0);
    const Mask<I, N> pLarger = absLanes(q) < absLanes(p);
    const V num = select(pLarger, q, p);
    const V den = select(pLarger, p, q);
    const V t = num / den;
    V u = sqrtLanes(1.0 + t * t);
    u = select(den < zero, -u, u);
    const V r = 1.0 / u;
    // -t*c is -(t*r); -1/u is -r; -t*s is (-t)*(-r) = t*r: all exact.
    const V tr = t * r;
    c = select(pLarger, r, tr);
    s = select(pLarger, -tr, -r);
    // p == 0 gives c = +0 (the second branch would keep the sign of p) and
    // s = (q < 0 ? 1 : -1), as the second branch does.
    c = select(p == zero, zero, c);
}

// Applies the rotation (c, s), transposed as Eigen's applyOnTheRight does, to
// columns a and b of Q (one row), in the lanes of `active`:
// a = c*a + (-s)*b, b = s*a + c*b.
template <typename I, int N>
inline void rotateColumns(Mask<I, N> active, Real<I, N> c, Real<I, N> s, Real<I, N> &a,
                          Real<I, N> &b) {
    const Real<I, N> newA = c * a + (-s) * b;
    const Real<I, N> newB = s * a + c * b;
    a = select(active, newA, a);
    b = select(active, newB, b);
}

// The eigen-decomposition of symmetric matrices given by their lower triangle
// (a00, a10, a11, a20, a21, a22; all finite), one per lane: eigenvalues in
// value[] and unit eigenvectors in the columns of vec[row][column], as Eigen
// gives them.
template <typename I, int N>
inline void solveSymmetric3(const Real<I, N> a[6], Real<I, N> value[3], Real<I, N> vec[3][3]) {
    typedef Real<I, N> V;
    typedef Mask<I, N> M;
    const V zero = broadcast<I, N>(0.0), one = broadcast<I, N>(1.0);
    const V considerAsZero = broadcast<I, N>(DBL_MIN);
    const double precisionInv = 1.0 / DBL_EPSILON;
    const int maxIterations = 30 * 3;

    // Scale to [-1, 1]: a true division by the largest |coefficient| (1 if all
    // are zero). For finite values the maximum does not depend on the order.
    V scale = absLanes(a[0]);
    for (int i = 1; i < 6; ++i) {
        const V m = absLanes(a[i]);
        scale = select(scale < m, m, scale);
    }
    scale = select(scale == zero, one, scale);
    const V a00 = a[0] / scale, a10 = a[1] / scale, a11 = a[2] / scale;
    const V a20 = a[3] / scale, a21 = a[4] / scale, a22 = a[5] / scale;

    // Householder tridiagonalisation, Eigen's 3x3 real case.
    V d0 = a00, d1, d2, e0, e1;
    V q11, q12, q21, q22;
    {
        const V v1norm2 = a20 * a20;
        const M plain = v1norm2 <= considerAsZero;
        const V beta = sqrtLanes(a10 * a10 + v1norm2);
        const V invBeta = 1.0 / beta;
        const V m01 = a10 * invBeta;
        const V m02 = a20 * invBeta;
        const V q = 2.0 * m01 * a21 + m02 * (a22 - a11);
        d1 = select(plain, a11, a11 + m02 * q);
        d2 = select(plain, a22, a22 - m02 * q);
        e0 = select(plain, a10, beta);
        e1 = select(plain, a21, a21 - m01 * q);
        q11 = select(plain, one, m01);
        q12 = select(plain, zero, m02);
        q21 = q12;
        q22 = select(plain, one, -m01);
    }
    V q00 = one, q01 = zero, q02 = zero, q10 = zero, q20 = zero;

    // Implicit symmetric QR. Per lane: end in {2, 1, 0} (0: converged) and start
    // in {0, 1}, as Eigen's computeFromTridiagonal_impl keeps them. Lanes run in
    // step, so the lanes still running have all made the same number of steps.
    M running = zero == zero;
    M endTwo = running;  // end == 2, else end == 1 while running
    M startZero = running;
    M converged = ~running;
    for (int iterations = 0;;) {
        // Deflation of subdiag[i] for start <= i < end.
        {
            const V scaled0 = precisionInv * e0;
            const M zero0 = (absLanes(e0) < considerAsZero) |
                            (scaled0 * scaled0 <= absLanes(d0) + absLanes(d1));
            e0 = select(running & startZero & zero0, zero, e0);
            const V scaled1 = precisionInv * e1;
            const M zero1 = (absLanes(e1) < considerAsZero) |
                            (scaled1 * scaled1 <= absLanes(d1) + absLanes(d2));
            e1 = select(running & endTwo & zero1, zero, e1);
        }
        // The largest unreduced block at the end.
        const M e0NonZero = e0 != zero;
        const M stillTwo = running & endTwo & (e1 != zero);
        const M stillOne = running & ~stillTwo & e0NonZero;
        converged |= running & ~stillTwo & ~stillOne;
        running = stillTwo | stillOne;
        if (!anyLane(running)) break;
        // Too many iterations: Eigen gives up and leaves these lanes unsorted.
        if (++iterations > maxIterations) break;
        endTwo = stillTwo;
        startZero = stillOne | e0NonZero;

        // Wilkinson shift from the block's last 2x2.
        const V dLast = select(endTwo, d2, d1);
        const V eLast = select(endTwo, e1, e0);
        const V td = (select(endTwo, d1, d0) - dLast) * 0.5;
        V shiftStep;
        {
            // Eigen's hypot(td, e): p = max, p * sqrt(1 + (min/p)^2); p > 0 as e != 0.
            const V absTd = absLanes(td), absE = absLanes(eLast);
            const M tdSmaller = absTd < absE;
            const V p = select(tdSmaller, absE, absTd);
            const V qp = select(tdSmaller, absTd, absE) / p;
            const V h = p * sqrtLanes(1.0 + qp * qp);
            const V denominator = td + select(zero < td, h, -h);
            const V e2 = eLast * eLast;
            shiftStep = e2 / denominator;
            const M e2Zero = running & (e2 == zero);
            if (anyLane(e2Zero)) {
                shiftStep = select(e2Zero, eLast / (denominator / eLast), shiftStep);
            }
            shiftStep = select(td == zero, absE, shiftStep);
        }
        const V mu = dLast - shiftStep;

        V x = select(startZero, d0, d1) - mu;
        V z = select(startZero, e0, e1);

        // Rotation k = 0, in blocks that start at 0.
        const M rotate0 = running & startZero;
        V c, s;
        makeGivens(x, z, c, s);
        {
            const V sdk = s * d0 + c * e0;
            const V dkp1 = s * e0 + c * d1;
            const V newD0 = c * (c * d0 - s * e0) - s * (c * e0 - s * d1);
            const V newD1 = s * sdk + c * dkp1;
            const V newE0 = c * sdk - s * dkp1;
            d0 = select(rotate0, newD0, d0);
            d1 = select(rotate0, newD1, d1);
            e0 = select(rotate0, newE0, e0);
            x = select(rotate0, newE0, x);
            // Chasing the bulge when the block is 0..2.
            const M bulge = rotate0 & endTwo;
            z = select(bulge, (-s) * e1, z);
            e1 = select(bulge, c * e1, e1);
            rotateColumns(rotate0, c, s, q00, q01);
            rotateColumns(rotate0, c, s, q10, q11);
            rotateColumns(rotate0, c, s, q20, q21);
        }
        // Rotation k = 1: blocks 1..2, and blocks 0..2 while z != 0.
        const M rotate1 = running & endTwo & (~startZero | (z != zero));
        if (anyLane(rotate1)) {
            makeGivens(x, z, c, s);
            const V sdk = s * d1 + c * e1;
            const V dkp1 = s * e1 + c * d2;
            const V newD1 = c * (c * d1 - s * e1) - s * (c * e1 - s * d2);
            const V newD2 = s * sdk + c * dkp1;
            const V newE1 = c * sdk - s * dkp1;
            e0 = select(rotate1 & startZero, c * e0 - s * z, e0);
            d1 = select(rotate1, newD1, d1);
            d2 = select(rotate1, newD2, d2);
            e1 = select(rotate1, newE1, e1);
            rotateColumns(rotate1, c, s, q01, q02);
            rotateColumns(rotate1, c, s, q11, q12);
            rotateColumns(rotate1, c, s, q21, q22);
        }
    }

    // Sort ascending with column swaps (first minimum wins), converged lanes only.
    {
        const M take1 = converged & (d1 < d0);
        const M take2 = converged & (d2 < select(take1, d1, d0));
        const M swap1 = take1 & ~take2;
        const V newD0 = select(take2, d2, select(swap1, d1, d0));
        d1 = select(swap1, d0, d1);
        d2 = select(take2, d0, d2);
        d0 = newD0;
        V *column0[3] = {&q00, &q10, &q20};
        V *column1[3] = {&q01, &q11, &q21};
        V *column2[3] = {&q02, &q12, &q22};
        for (int row = 0; row < 3; ++row) {
            const V v0 = *column0[row], v1 = *column1[row], v2 = *column2[row];
            *column0[row] = select(take2, v2, select(swap1, v1, v0));
            *column1[row] = select(swap1, v0, v1);
            *column2[row] = select(take2, v0, v2);
        }
        const M swap12 = converged & (d2 < d1);
        const V oldD1 = d1;
        d1 = select(swap12, d2, d1);
        d2 = select(swap12, oldD1, d2);
        for (int row = 0; row < 3; ++row) {
            const V v1 = *column1[row], v2 = *column2[row];
            *column1[row] = select(swap12, v2, v1);
            *column2[row] = select(swap12, v1, v2);
        }
    }

    value[0] = d0 * scale;
    value[1] = d1 * scale;
    value[2] = d2 * scale;
    vec[0][0] = q00, vec[0][1] = q01, vec[0][2] = q02;
    vec[1][0] = q10, vec[1][1] = q11, vec[1][2] = q12;
    vec[2][0] = q20, vec[2][1] = q21, vec[2][2] = q22;
}

// The hessian of call.nPoints voxels, Isa::width * N at a time. All six inputs
// of a group are read before any of its outputs is written, so outputs that are
// the very arrays of inputs keep the per-voxel results. The last group is padded
// with zero matrices; voxels with a non-finite input are solved by
// hessianSequential, lanes of the others' group computing a zero matrix instead.
template <typename I, int N>
void hessianLanes(const HessianCall &call) {
    typedef Real<I, N> V;
    typedef Mask<I, N> M;
    const int width = I::width;
    const std::size_t lanes = width * N;
    const UnalignedFloat *const inputs[6] = {call.hzz, call.hyz, call.hyy,
                                             call.hxz, call.hxy, call.hxx};
    const V largest = broadcast<I, N>(FLT_MAX);

    for (std::size_t first = 0; first < call.nPoints; first += lanes) {
        const std::size_t count = call.nPoints - first < lanes ? call.nPoints - first : lanes;
        const bool whole = count == lanes;
        V a[6];
        M finite = largest == largest;
        for (int k = 0; k < 6; ++k) {
            UnalignedFloat padded[lanes];
            const UnalignedFloat *from = inputs[k] + first;
            if (!whole) {
                for (std::size_t lane = 0; lane < lanes; ++lane) padded[lane] = lane < count ? from[lane] : 0.0f;
                from = padded;
            }
            for (int i = 0; i < N; ++i) a[k].part[i] = I::load(from + i * width);
            finite &= absLanes(a[k]) <= largest;
        }
        const unsigned long long finiteBits = laneBits(finite);
        const bool allFinite = finiteBits == (lanes == 64 ? ~0ull : (1ull << lanes) - 1);
        if (!allFinite) {
            for (int k = 0; k < 6; ++k) a[k] = select(finite, a[k], broadcast<I, N>(0.0));
        }
        V value[3], vec[3][3];
        solveSymmetric3(a, value, vec);
        // valA, valB, valC, then the vectors of A, B and C (z, y, x).
        const V *out[12] = {&value[2], &value[1], &value[0]};
        for (int pair = 0; pair < 3; ++pair) {
            for (int row = 0; row < 3; ++row) out[3 + 3 * pair + row] = &vec[row][2 - pair];
        }
        if (whole && allFinite) {
            for (int o = 0; o < 12; ++o) {
                for (int i = 0; i < N; ++i) I::store(call.val[o] + first + i * width, out[o]->part[i]);
            }
            continue;
        }
        for (int o = 0; o < 12; ++o) {
            UnalignedFloat results[lanes];
            for (int i = 0; i < N; ++i) I::store(results + i * width, out[o]->part[i]);
            for (std::size_t lane = 0; lane < count; ++lane) {
                if ((finiteBits >> lane) & 1) call.val[o][first + lane] = results[lane];
            }
        }
        for (std::size_t lane = 0; lane < count; ++lane) {
            if ((finiteBits >> lane) & 1) continue;
            const std::size_t n = first + lane;
            HessianCall one = {inputs[0] + n, inputs[1] + n, inputs[2] + n,
                               inputs[3] + n, inputs[4] + n, inputs[5] + n, {}, 1};
            for (int o = 0; o < 12; ++o) one.val[o] = call.val[o] + n;
            hessianSequential(one);
        }
    }
}

}  // namespace
