// Ridge measures (Frangi, Sato, Jerman) of one scale's Hessian, folded into the
// running maximum over scales, written once for every target and compiled by
// targetKernels.cpp (after fastEigen.hpp). Include it only there.
//
// Per voxel, in double: the Hessian times sigma^2 (exact), the fast solver's
// eigenvalues (and vectors for directions), the measure with this file's own
// exp and log polynomials, rounded once to float32. So the bits are the same on
// every target, compiler and CPU, and never depend on NumPy's dispatch.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ridgeKernels.hpp"
#include "targetOperations.hpp"

namespace {

// exp(x) for x <= 0: x = k ln2 + r with k = round(x / ln2) (the 1.5 * 2^52 trick
// rounds to nearest exactly), r by a two-part ln2, exp(r) by Taylor to r^9
// (|r| <= 0.35: error below 1e-11, far under float32's step), evaluated in
// Estrin's order (pairs, then r^2, r^4, r^8) so the chains stay short, times
// 2^k built in the exponent bits. Below -700 the result is exp(-700), far under
// float32's smallest value.
template <int L, int P>
FAST_INLINE Wide<L, P> ownExp(Wide<L, P> x) {
    typedef typename FastNative<L>::Real Real;
    typedef typename FastNative<L>::Bits Bits;
    x = larger(x, Wide<L, P>::all(-700.0));
    const double shifter = 6755399441055744.0;  // 1.5 * 2^52
    const Wide<L, P> shifted = x * 1.4426950408889634 + shifter;
    const Wide<L, P> k = shifted - shifter;
    const Wide<L, P> r = (x - k * 0.6931471803691238) - k * 1.9082149292705877e-10;
    const Wide<L, P> r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const Wide<L, P> p01 = 1.0 + r, p23 = 0.5 + r * 0.16666666666666666;
    const Wide<L, P> p45 = 0.041666666666666664 + r * 0.008333333333333333;
    const Wide<L, P> p67 = 0.001388888888888889 + r * 0.0001984126984126984;
    const Wide<L, P> p89 = 2.48015873015873e-05 + r * 2.755731922398589e-06;
    const Wide<L, P> poly = ((p01 + r2 * p23) + r4 * (p45 + r2 * p67)) + r8 * p89;
    Wide<L, P> result;
    for (int i = 0; i < P; ++i) {
        // The low bits of shifted hold k (two's complement, |k| < 2^51).
        const Bits kBits = (Bits)shifted.part[i] - (Bits)(Real{} + shifter);
        result.part[i] = poly.part[i] * (Real)((kBits + 1023) << 52);
    }
    return result;
}

// log(x) for finite x > 0: x = m 2^e with m in [sqrt(1/2), sqrt(2)), and
// log m = 2 atanh(s), s = (m - 1)/(m + 1), by its series to s^23 (|s| <= 0.172:
// error below 1e-16). The 2^e part is exact bit work.
template <int L, int P>
FAST_INLINE Wide<L, P> ownLog(Wide<L, P> x) {
    typedef typename FastNative<L>::Real Real;
    typedef typename FastNative<L>::Bits Bits;
    Wide<L, P> m, e;
    for (int i = 0; i < P; ++i) {
        const Bits bits = (Bits)x.part[i];
        // Move the mantissa into [sqrt(1/2), sqrt(2)): subtract the exponent of
        // sqrt(1/2)'s binade boundary so m's exponent is 0 or -1.
        const Bits shifted = bits - (Bits)(Real{} + 0.70710678118654757);
        const Bits exponent = shifted >> 52;  // arithmetic shift: floor
        m.part[i] = (Real)(bits - (exponent << 52));
        e.part[i] = __builtin_convertvector(exponent, Real);
    }
    const Wide<L, P> s = (m - 1.0) / (m + 1.0);
    const Wide<L, P> s2 = s * s;
    Wide<L, P> poly = Wide<L, P>::all(1.0 / 23.0);
    for (int n = 21; n >= 1; n -= 2) poly = poly * s2 + 1.0 / n;
    return e * 0.6931471805599453 + 2.0 * (s * poly);
}

// x^g for x in [0, 1] and g >= 0: 1 for g = 0, x for g = 1, the square root
// for g = 1/2 (Sato's usual exponents), 0 for x = 0, else exp(g log x).
template <int L, int P>
FAST_INLINE Wide<L, P> ownPower(Wide<L, P> x, double g) {
    if (g == 0.0) return Wide<L, P>::all(1.0);
    if (g == 1.0) return x;
    if (g == 0.5) return squareRoot(x);
    const auto zero = x <= 0.0;
    const Wide<L, P> safe = pick(zero, Wide<L, P>::all(1.0), x);
    return pick(zero, Wide<L, P>::all(0.0), ownExp(ownLog(safe) * g));
}

// Folds L * P voxels from first into the running outputs, as the one-voxel
// loop does: a voxel takes this scale's response, sigma and direction when the
// call is the first or the response is larger than best (NaN never is).
template <int L, int P, bool Directions>
FAST_INLINE void foldGroup(const RidgeCall &call, std::size_t first, const UnalignedFloat *results,
                           const UnalignedFloat direction[3][L * P]) {
    typedef typename FastNative<L>::Floats Floats;
    typedef std::int32_t Ints __attribute__((vector_size(L * sizeof(float))));
    for (int i = 0; i < P; ++i) {
        const std::size_t at = first + i * L;
        Floats response, best;
        __builtin_memcpy(&response, results + i * L, sizeof response);
        __builtin_memcpy(&best, call.best + at, sizeof best);
        const Ints take = call.first ? Ints{} - 1 : (Ints)(response > best);
        auto blend = [&](Floats now, UnalignedFloat *to) {
            Floats before;
            __builtin_memcpy(&before, to, sizeof before);
            const Ints merged = ((Ints)now & take) | ((Ints)before & ~take);
            __builtin_memcpy(to, &merged, sizeof merged);
        };
        blend(response, call.best + at);
        if constexpr (Directions) {
            blend(Floats{} + call.sigma, call.bestSigma + at);
            for (int axis = 0; axis < 3; ++axis) {
                Floats d;
                __builtin_memcpy(&d, direction[axis] + i * L, sizeof d);
                blend(d, call.direction[axis] + at);
            }
        }
    }
}

// S^2, the squared Frobenius norm of the symmetric matrices a (lower triangle
// a00, a10, a11, a20, a21, a22): the sum of their squared eigenvalues.
template <int L, int P>
FAST_INLINE Wide<L, P> squaredNorm(const Wide<L, P> a[6]) {
    const Wide<L, P> diagonal = (a[0] * a[0] + a[2] * a[2]) + a[5] * a[5];
    const Wide<L, P> off = (a[1] * a[1] + a[3] * a[3]) + a[4] * a[4];
    return diagonal + 2.0 * off;
}

// The largest S^2 of Frangi's first pass over the finite voxels of a call
// (-DBL_MAX without one), as ridgeLanes computes it. A voxel's S^2 is finite
// exactly when its six values are (a float32 times the float32 scale, squared,
// stays far below double's overflow, and a sum of squares never cancels an
// infinity), so one check of S^2 stands for the six. reached: an S^2 already
// found elsewhere. A whole group whose float32 S^2 (of the unscaled values,
// within 4e-7 of the exact one, or within 1e-43 where the squares underflow)
// keeps below it by 1e-5 cannot raise the maximum and skips the double sums.
template <int L, int P>
double largestStructure(const RidgeCall &call, double reached) {
    typedef typename FastNative<L>::Floats Floats;
    typedef Wide<L, P> Real;
    constexpr std::size_t lanes = L * P;
    const Real lowest = Real::all(-DBL_MAX), infinity = Real::all(__builtin_inf());
    Real most = lowest;
    for (std::size_t first = 0; first < call.nPoints; first += lanes) {
        const std::size_t count = call.nPoints - first < lanes ? call.nPoints - first : lanes;
        if (count == lanes && reached > 0.0) {
            Floats widest{};
            for (int i = 0; i < P; ++i) {
                Floats f[6];
                for (int k = 0; k < 6; ++k) {
                    __builtin_memcpy(&f[k], call.fields[k] + first + i * L, sizeof(Floats));
                }
                const Floats s = ((f[0] * f[0] + f[2] * f[2]) + f[5] * f[5]) +
                                 2.0f * ((f[1] * f[1] + f[3] * f[3]) + f[4] * f[4]);
                widest = widest < s ? s : widest;  // NaN lanes drop out: no finite S^2
            }
            double bound = 0.0;
            for (int lane = 0; lane < L; ++lane) bound = bound < widest[lane] ? widest[lane] : bound;
            const double scale = call.scale;
            if ((bound * (1.0 + 1e-5) + 1e-43) * (scale * scale) < reached) continue;
        }
        Real a[6];
        for (int k = 0; k < 6; ++k) {
            // NaN beyond the call: no finite S^2 there.
            a[k] = loadGroup<L, P>(call.fields[k] + first, count, __builtin_nanf("")) * call.scale;
        }
        const Real s2 = squaredNorm(a);
        most = larger(most, pick(s2 < infinity, s2, lowest));
    }
    double largest = -DBL_MAX;
    for (int lane = 0; lane < Real::lanes; ++lane) {
        if (most.lane(lane) > largest) largest = most.lane(lane);
    }
    return largest;
}

// ridgeLanes over L * P voxels at a time, in place.
template <int L, int P, bool Directions>
double ridgeGroups(const RidgeCall &call, bool largestOnly, double reached) {
    typedef Wide<L, P> Real;
    typedef WideMask<L, P> Mask;
    constexpr std::size_t lanes = L * P;
    const RidgeMeasure &measure = call.measure;
    if (largestOnly && measure.kind == RidgeMeasure::frangi) return largestStructure<L, P>(call, reached);
    const bool vectors = Directions && !largestOnly;
    double largest = -DBL_MAX;
    Real most = Real::all(-DBL_MAX);  // the largest so far, lane by lane
    const Real zero = Real::all(0.0), one = Real::all(1.0);
    // Frangi's exponents as products: -1 / (2 alpha^2), -1 / (2 beta^2), -1 / (2 gamma^2).
    const double plateScale = -1.0 / measure.p[0], blobScale = -1.0 / measure.p[1];
    const double structureScale = -1.0 / measure.p[2];
    for (std::size_t first = 0; first < call.nPoints; first += lanes) {
        const std::size_t count = call.nPoints - first < lanes ? call.nPoints - first : lanes;
        Real a[6];
        Mask finite = zero == 0.0;
        for (int k = 0; k < 6; ++k) {
            a[k] = loadGroup<L, P>(call.fields[k] + first, count, 0.0f) * call.scale;  // exact
            finite = finite & ((a[k] - a[k]) == 0.0);
        }
        for (int k = 0; k < 6; ++k) a[k] = pick(finite, a[k], zero);
        if (largestOnly && measure.kind == RidgeMeasure::jerman && count == lanes &&
            reached > 0.0) {
            // |l3| is at most the Frobenius norm S; the solver's eigenvalues
            // are within about 1e-8 of the largest magnitude, so a group whose S
            // stays below reached by 1e-5 cannot raise the maximum.
            if ((squaredNorm(a) * (1.0 + 1e-5) < Real::all(reached * reached)).all()) {
                continue;
            }
        }
        Real value[3], vec[3][3];
        Mask ceiling = zero < zero;  // Jerman's voxels at 1, whose ties go by t2
        if (vectors) {
            solveFast<true>(a, value, vec);
        } else {
            solveFast<false>(a, value, vec);
        }
        // Ridge-signed values: the sought ridges have positive t2 and t3.
        const double sign = measure.blackRidges ? 1.0 : -1.0;
        // By magnitude: l3 is valA or valC (valC on a tie), l1 the smaller in
        // magnitude of valB and the other one (valB on a tie). The magnitudes
        // compared are those of the values rounded to float32, as the exact
        // path compares them: a tie such as diag(-1, 1, 5)'s stays a tie
        // whatever the solver's last double bits.
        const Real ma = absolute(roundedToFloat(value[0]));
        const Real mb = absolute(roundedToFloat(value[1]));
        const Real mc = absolute(roundedToFloat(value[2]));
        const auto cLargest = ma <= mc;
        const Real l3 = pick(cLargest, value[2], value[0]);
        const Real other = pick(cLargest, value[0], value[2]);
        const auto bSmallest = mb <= pick(cLargest, ma, mc);
        const Real l1 = pick(bSmallest, value[1], other);
        const Real l2 = pick(bSmallest, other, value[1]);
        const Real t2 = l2 * sign, t3 = l3 * sign;
        Real response = zero;
        if (measure.kind == RidgeMeasure::frangi) {
            const auto sought = (zero < t2) & (zero < t3);
            // A group without a sought voxel stays 0 and skips the exps: most
            // groups away from ridges, at the larger scales.
            if (sought.any()) {
                const Real s2 = (l1 * l1 + l2 * l2) + l3 * l3;
                const Real a1 = absolute(l1), a2 = absolute(l2), a3 = absolute(l3);
                const Real safe3 = pick(sought, a3, one), safe2 = pick(sought, a2, one);
                // Ra^2 = a2^2 / a3^2 and Rb^2 = a1^2 / (a2 a3) over one division.
                const Real q = 1.0 / ((safe2 * safe3) * safe3);
                const Real ra2 = ((safe2 * safe2) * safe2) * q;
                const Real rb2 = ((a1 * a1) * safe3) * q;
                const Real plate = 1.0 - ownExp(ra2 * plateScale);
                const Real blob = ownExp(rb2 * blobScale);
                const Real structure = 1.0 - ownExp(s2 * structureScale);
                response = pick(sought, (plate * blob) * structure, zero);
            }
        } else if (measure.kind == RidgeMeasure::jerman) {
            if (largestOnly) {
                if (count == lanes) {
                    most = larger(most, pick(finite, t3, Real::all(-DBL_MAX)));
                    for (int lane = 0; lane < Real::lanes; ++lane) {
                        if (most.lane(lane) > reached) reached = most.lane(lane);
                    }
                    continue;
                }
                for (std::size_t lane = 0; lane < count; ++lane) {
                    if (finite.lane(lane) && t3.lane(lane) > largest) largest = t3.lane(lane);
                }
                continue;
            }
            // p[0]: tau times the scale's largest t3.
            const Real floor = Real::all(measure.p[0]);
            const Real rho = pick(floor < t3, t3, pick(zero < t3, floor, zero));
            const auto none = (t2 <= zero) | (rho <= zero);
            const auto saturated = (rho * 0.5) <= t2;
            const Real q = 3.0 / pick(none, one, t2 + rho);
            const Real formula = ((t2 * t2) * (rho - t2)) * ((q * q) * q);
            response = pick(none, zero, pick(saturated, one, formula));
            if (Directions && measure.p[1] != 0.0) {
                ceiling = finite & saturated & (zero < t2) & (zero < rho);
            }
        } else {  // Sato's generalised form, on values in bright-ridge order
            // e1 >= e2 >= e3 with the sought lines at e2, e3 < 0.
            const Real e1 = measure.blackRidges ? -value[2] : value[0];
            const Real e2 = measure.blackRidges ? -value[1] : value[1];
            const Real e3 = measure.blackRidges ? -value[0] : value[2];
            const double alpha = measure.p[0], g12 = measure.p[1], g23 = measure.p[2];
            const auto line = e2 < zero;
            const Real safe2 = pick(line, e2, -one), safe3 = pick(line, e3, -one);
            const Real base = absolute(safe3) * ownPower(safe2 / safe3, g23);
            const Real ratio = e1 / absolute(safe2);  // e1 / |e2|
            const Real below = ownPower(larger(1.0 + ratio, zero), g12);
            const Real above = ownPower(larger(1.0 - alpha * ratio, zero), g12);
            const auto inside = line & ((e1 <= zero) | (ratio * alpha < one));
            response = pick(inside, base * pick(e1 <= zero, below, above), zero);
            if (largestOnly) continue;
        }
        if (largestOnly) continue;
        // Non-finite Hessians give NaN; ties and NaN keep the earlier scale.
        response = pick(finite, response, Real::all(__builtin_nan("")));
        UnalignedFloat results[lanes];
        storeNarrowed(results, response);
        if constexpr (Directions) {
            if (measure.kind == RidgeMeasure::jerman && measure.p[1] != 0.0) {
                // Jerman's ceiling: until the last scale, a voxel at 1 holds
                // a float32 above 1 that grows with its sigma^2-scaled t2
                // (t2's bits halved, past 1's), so that the fold keeps, of
                // the scales at the ceiling, the one with the largest t2:
                // the scale of the structure's size, not the first.
                UnalignedFloat keys[lanes];
                storeNarrowed(keys, t2);
                for (std::size_t lane = 0; lane < lanes; ++lane) {
                    if (!ceiling.lane(static_cast<int>(lane))) continue;
                    std::uint32_t bits;
                    const float key = keys[lane];
                    __builtin_memcpy(&bits, &key, sizeof bits);
                    bits = 0x3F800001u + (bits >> 1);
                    float held;
                    __builtin_memcpy(&held, &bits, sizeof held);
                    results[lane] = held;
                }
            }
        }
        UnalignedFloat direction[3][lanes];
        if constexpr (Directions) {
            // The vector of l1: valB's where valB is l1, else valA's where valC is
            // l3, else valC's. Sato's l1 is the first in its own order.
            for (int axis = 0; axis < 3; ++axis) {
                Real d;
                if (measure.kind == RidgeMeasure::sato) {
                    d = measure.blackRidges ? vec[2][axis] : vec[0][axis];
                } else {
                    d = pick(bSmallest, vec[1][axis], pick(cLargest, vec[0][axis], vec[2][axis]));
                }
                storeNarrowed(direction[axis], d);
            }
        }
        if (count == lanes) {  // the whole group without branches
            foldGroup<L, P, Directions>(call, first, results, direction);
        } else {
            for (std::size_t lane = 0; lane < count; ++lane) {
                const std::size_t n = first + lane;
                if (!call.first && !(results[lane] > call.best[n])) continue;
                call.best[n] = results[lane];
                if constexpr (Directions) {
                    call.bestSigma[n] = call.sigma;
                    for (int axis = 0; axis < 3; ++axis) {
                        call.direction[axis][n] = direction[axis][lane];
                    }
                }
            }
        }
        if (Directions && measure.kind == RidgeMeasure::jerman && measure.p[2] != 0.0) {
            // The last scale: Jerman's ceiling is 1 again.
            for (std::size_t lane = 0; lane < count; ++lane) {
                if (call.best[first + lane] > 1.0f) call.best[first + lane] = 1.0f;
            }
        }
    }
    for (int lane = 0; lane < Real::lanes; ++lane) {
        if (most.lane(lane) > largest) largest = most.lane(lane);
    }
    return largestOnly ? largest : 0.0;
}

// Lane n of a comparison's result: a vector mask, or a scalar for one value.
template <typename Mask>
FAST_INLINE bool maskLane(Mask mask, int n) {
    if constexpr (std::is_arithmetic_v<Mask>) {
        return mask != 0;
    } else {
        return mask[n] != 0;
    }
}

// The responses without directions, with the voxels that cannot have one set
// aside before the solver by a float32 test of their six values. Such a
// voxel's response is 0 whatever the solver gives, within about 1e-8 of the
// largest magnitude; the test is negative beyond its rounding by far (big, the
// largest |value|; 4.25 big bounds the matrices' norms below):
// - Frangi and Jerman: 0 unless l2 and l3, the two largest in magnitude, have
//   the ridges' sign. Then every sum of two eigenvalues has that sign or is 0
//   (|l1| <= |l2| <= |l3|), and the sum of two is the trace less the third: so
//   D = sign (tr I - H) is positive semidefinite. Set aside: a principal minor
//   of D below -1e-5 big (diagonal, a pair sum of H's diagonal), -1e-4 big^2
//   (2x2) or -1e-3 big^3 (the determinant). Their float32 errors stay below
//   2e-7 big, 1.2e-6 big^2 and 1e-5 big^3, so each puts an eigenvalue of D
//   below -9e-6 big: two eigenvalues of H sum to the other sign by that much.
// - Sato: 0 unless the middle eigenvalue of G = -sign H (its e2) is negative.
//   Set aside: G has two positive eigenvalues by the signs of its trace t, the
//   sum of its 2x2 principal minors e and its determinant d (the sign changes
//   of its characteristic polynomial), t > 1e-5 big and e > 1e-4 big^2, or e <
//   -1e-4 big^2 and d < -1e-3 big^3, with |d| > 1e-3 big^3: then no eigenvalue
//   is within 1.1e-4 big of 0 (float32 errors below 4e-7 big, 2e-6 big^2 and
//   2e-6 big^3).
// The products are tested only where big is within 2^-40 .. 2^40, far from
// float32's underflow and overflow. For noise this leaves about a quarter of
// the voxels to Frangi and Jerman, half to Sato. A voxel with a non-finite
// value (its response NaN) is always analysed. The others are packed together
// and analysed L * P at a time, so the solver's lanes hold candidates only;
// every lane computes what it computes in place, so the bits are the same.
// Then the row is folded as the groups fold it: a voxel takes the response
// when the call is the first or the response is larger than best (NaN never
// is).
template <int L, int P>
void ridgePacked(const RidgeCall &call) {
    // Longer calls (whole blocks through ridge_scale) go in pieces, each voxel
    // computed alone, so that the scratch below stays small.
    constexpr std::size_t piece = 4096;
    if (call.nPoints > piece) {
        for (std::size_t start = 0; start < call.nPoints; start += piece) {
            RidgeCall part = call;
            for (int k = 0; k < 6; ++k) part.fields[k] = call.fields[k] + start;
            part.nPoints = std::min(piece, call.nPoints - start);
            part.best = call.best + start;
            ridgePacked<L, P>(part);
        }
        return;
    }
    const std::size_t n = call.nPoints;
    // Per thread, grown to the longest row seen (at most a piece): no
    // allocation per row. Each packed field has 8 floats to spare, which
    // whole-vector stores may write past its end.
    const std::size_t stride = n + 8;
    thread_local std::vector<float> scratch;
    thread_local std::vector<std::uint32_t> index;
    thread_local std::vector<std::uint8_t> masks;  // per 8 voxels packed by vectors
    if (scratch.size() < 7 * stride + n) scratch.resize(7 * stride + n);
    if (index.size() < n) index.resize(n);
    if (masks.size() < n / 8 + 1) masks.resize(n / 8 + 1);
    float *const packed = scratch.data(), *const response = packed + 6 * stride;
    float *const full = response + stride;
    [[maybe_unused]] std::uint8_t *const groups = masks.data();
    float *const to[6] = {packed, packed + stride, packed + 2 * stride, packed + 3 * stride,
                          packed + 4 * stride, packed + 5 * stride};
    const UnalignedFloat *const f[6] = {call.fields[0], call.fields[1], call.fields[2],
                                        call.fields[3], call.fields[4], call.fields[5]};
    const bool black = call.measure.blackRidges;
    std::uint32_t *const at = index.data();
    // The candidates, and those whose fields are already packed (at[] indexes
    // the others).
    std::size_t m = 0, gathered = 0;
    [[maybe_unused]] std::size_t vectorEnd = 0;  // the voxels packed eight at a time
    // Whether each voxel from i is set aside (2 L floats at a time, then one).
    const float sign = black ? 1.0f : -1.0f;
    const bool sato = call.measure.kind == RidgeMeasure::sato;
    auto test = [&](std::size_t i, auto load, auto magnitude) {
        const auto h00 = load(f[0], i), h10 = load(f[1], i), h11 = load(f[2], i);
        const auto h20 = load(f[3], i), h21 = load(f[4], i), h22 = load(f[5], i);
        auto big = magnitude(h00);
        auto spread = h00 - h00;  // 0, or NaN for a non-finite value
        for (const auto &next : {h10, h11, h20, h21, h22}) {
            big = big < magnitude(next) ? magnitude(next) : big;
            spread = spread + (next - next);
        }
        const auto unit = big * 1e-5f, unit2 = (big * big) * 1e-4f;
        const auto unit3 = ((big * big) * big) * 1e-3f;
        const auto products = (0x1p-40f < big) & (big < 0x1p40f);
        if (sato) {  // G's trace, 2x2 principal minors and determinant
            const auto t = ((h00 + h11) + h22) * -sign;
            const auto e = ((h00 * h11 - h10 * h10) + (h00 * h22 - h20 * h20)) +
                           (h11 * h22 - h21 * h21);
            const auto d = ((h00 * (h11 * h22 - h21 * h21) - h10 * (h10 * h22 - h21 * h20)) +
                            h20 * (h10 * h21 - h11 * h20)) * -sign;
            const auto twoPositive = ((unit < t) & (unit2 < e)) | ((e < -unit2) & (d < -unit3));
            return (spread == 0.0f) & products & ((unit3 < d) | (d < -unit3)) & twoPositive;
        }
        // D's diagonal, its 2x2 principal minors and its determinant.
        const auto d0 = (h11 + h22) * sign, d1 = (h00 + h22) * sign, d2 = (h00 + h11) * sign;
        const auto m01 = d0 * d1 - h10 * h10, m02 = d0 * d2 - h20 * h20;
        const auto m12 = d1 * d2 - h21 * h21;
        const auto det = (d0 * d1) * d2 - ((h10 * h21) * h20) * (2.0f * sign) -
                         ((d0 * (h21 * h21) + d1 * (h20 * h20)) + d2 * (h10 * h10));
        const auto diagonal = (d0 < -unit) | (d1 < -unit) | (d2 < -unit);
        const auto minors = (m01 < -unit2) | (m02 < -unit2) | (m12 < -unit2) | (det < -unit3);
        return (spread == 0.0f) & (diagonal | (products & minors));
    };
    constexpr int width = 2 * L;
    typedef float Floats __attribute__((vector_size(width * sizeof(float))));
    typedef std::int32_t Ints __attribute__((vector_size(width * sizeof(float))));
    auto loadVector = [](const UnalignedFloat *from, std::size_t at) {
        Floats value;
        __builtin_memcpy(&value, from + at, sizeof value);
        return value;
    };
    auto vectorMagnitude = [](Floats v) { return (Floats)((Ints)v & INT32_MAX); };
    std::size_t i = 0;
    if constexpr (laneCompress && width % 8 == 0) {
        // First every whole vector's test, kept as a mask per 8 voxels: with
        // nothing carried from one vector to the next, the tests overlap.
        for (; i + width <= n; i += width) {
            const auto analysed = 0 == test(i, loadVector, vectorMagnitude);
            for (int part = 0; part < width / 8; ++part) {
                groups[i / 8 + part] = static_cast<std::uint8_t>(
                    laneBits(reinterpret_cast<const char *>(&analysed) + 32 * part));
            }
        }
        // Then eight voxels at a time, the candidates' fields moved to the
        // front of a vector by one permutation and stored at m; the mask says
        // where their responses go back (no indices needed).
        vectorEnd = i;
        for (std::size_t from = 0; from < vectorEnd; from += 8) {
            const unsigned bits = groups[from / 8];
            for (int k = 0; k < 6; ++k) compressFront(f[k] + from, bits, to[k] + m);
            m += static_cast<std::size_t>(__builtin_popcount(bits));
        }
        gathered = m;
    }
    for (; i + width <= n; i += width) {
        const auto analysed = 0 == test(i, loadVector, vectorMagnitude);
        // Each voxel's index is written at m, which moves on past candidates
        // only (no branch on the test).
        for (int lane = 0; lane < width; ++lane) {
            at[m] = static_cast<std::uint32_t>(i + lane);
            m += maskLane(analysed, lane) ? 1 : 0;
        }
    }
    for (; i < n; ++i) {
        at[m] = static_cast<std::uint32_t>(i);
        m += test(i, [](const UnalignedFloat *from, std::size_t at) { return float(from[at]); },
                  [](float v) { return v < 0.0f ? -v : v; }) ? 0 : 1;
    }
    for (std::size_t j = gathered; j < m; ++j) {
        const std::uint32_t from = at[j];
        for (int k = 0; k < 6; ++k) to[k][j] = f[k][from];
    }
    RidgeCall inner = call;
    for (int k = 0; k < 6; ++k) inner.fields[k] = to[k];
    inner.nPoints = m;
    inner.first = true;  // the responses themselves, into response
    inner.best = response;
    inner.bestSigma = nullptr;
    ridgeGroups<L, P, false>(inner, false, -DBL_MAX);
    UnalignedFloat *const best = call.best;
    std::size_t v = 0, j = 0;  // the next voxel and its response
    // The vectors packed above, eight voxels at a time: their responses moved
    // back to the candidates' lanes by one permutation, 0 in the others, and
    // folded (reading 8 from j may pass m: the spare floats).
    for (; v < vectorEnd; v += 8) {
        const unsigned bits = groups[v / 8];
        expandBack(response + j, bits, best + v, !call.first);
        j += static_cast<std::size_t>(__builtin_popcount(bits));
    }
    // The rest through full, one by one.
    std::fill(full + v, full + n, 0.0f);
    for (; j < m; ++j) full[at[j]] = response[j];
    if (call.first) {
        std::memcpy(best + v, full + v, (n - v) * sizeof(float));
        return;
    }
    for (; v < n; ++v) {
        const float now = full[v], before = best[v];
        best[v] = now > before ? now : before;
    }
}

// One scale of a ridge call over nPoints voxels, L * P at a time. With
// largestOnly, returns the largest of the measure's per-scale global quantity
// over the finite voxels (Frangi: S^2; Jerman: the ridge-signed largest
// eigenvalue) and writes nothing; otherwise folds the response into the
// running outputs and returns 0. reached: a value of that quantity already
// found elsewhere (Jerman's largestOnly skips the solver for groups that
// cannot exceed it, which leaves the maximum as it is).
template <int L, int P, bool Directions>
double ridgeLanes(const RidgeCall &call, bool largestOnly, double reached = -DBL_MAX) {
    if (!Directions && !largestOnly) {
        ridgePacked<L, P>(call);
        return 0.0;
    }
    return ridgeGroups<L, P, Directions>(call, largestOnly, reached);
}

}  // namespace
