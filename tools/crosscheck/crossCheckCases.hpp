// The table of cases that every build runs (x86-64 with GCC, x86-64 with Clang,
// aarch64): each must print the same bits. The inputs are made from their bit
// patterns by a fixed integer generator, so they are the same on every CPU and
// compiler with no floating-point arithmetic involved.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../filters/src/kernels/volumeShape.hpp"

// SplitMix64: the same integers everywhere.
class Bits {
public:
    explicit Bits(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

private:
    std::uint64_t state;
};

inline float fromBits(std::uint32_t word) {
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

inline std::uint32_t toBits(float value) {
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// A float of either sign with magnitude in [2^lowExponent, 2^(highExponent+1)).
inline float spreadFloat(Bits &bits, int lowExponent, int highExponent) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits.next() & 1u) << 31;
    const int exponent = lowExponent + static_cast<int>(bits.below(highExponent - lowExponent + 1));
    const std::uint32_t mantissa = static_cast<std::uint32_t>(bits.next()) & 0x7FFFFFu;
    return fromBits(sign | static_cast<std::uint32_t>(exponent + 127) << 23 | mantissa);
}

// Special values placed among ordinary ones: infinities, the usual quiet NaN, a
// negative one and one with a payload, so that a result shows which NaN it carries.
const std::uint32_t specialWords[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u,
                                      0xFFC00000u, 0x7FC12345u, 0xFFE54321u};

// Input values: "spread" from 2^-12 to 2^12, "huge" near the float range (sums and
// squares overflow), "nonfinite" spread with a few infinities and NaNs scattered in.
inline std::vector<float> makeValues(Bits &bits, std::size_t count, const std::string &kind) {
    std::vector<float> data(count);
    for (float &value : data) {
        value = kind == "huge" ? spreadFloat(bits, 100, 127) : spreadFloat(bits, -12, 12);
    }
    if (kind == "nonfinite") {
        for (std::size_t n = 0; n < count / 40 + 6; ++n) {
            data[bits.below(static_cast<std::uint32_t>(count))] =
                fromBits(specialWords[n % (sizeof specialWords / sizeof specialWords[0])]);
        }
    }
    return data;
}

// Weights: "mixed" of both signs, "ones", "negative" (all below zero),
// "nonnegative" (magnitudes, every fourth 0), and
// "zero-sum", mixed with the first weight set so that they sum to exactly +0.0
// in storage order (the sum is redone in float32, the kernels' own order).
inline std::vector<float> makeWeights(Bits &bits, std::size_t count, const std::string &kind) {
    std::vector<float> data(count, 1.0f);
    if (kind == "ones") return data;
    for (float &value : data) {
        value = spreadFloat(bits, -3, 3);
        if (kind == "negative" && value > 0) value = -value;
    }
    if (kind == "nonnegative") {  // the centred variance's domain: >= 0, some 0, sum > 0
        for (std::size_t n = 0; n < count; ++n) {
            data[n] = n % 4 == 1 ? 0.0f : (data[n] < 0 ? -data[n] : data[n]);
        }
    }
    if (kind == "zero-sum") {
        if (count == 1) {
            data[0] = 0.0f;
            return data;
        }
        // Integers keep every partial sum exact: the total is then exactly zero.
        float rest = 0.0f;
        for (std::size_t n = 1; n < count; ++n) {
            data[n] = static_cast<float>(static_cast<int>(bits.below(17)) - 8);
            rest += data[n];
        }
        data[0] = -rest;
    }
    return data;
}

enum class Layout { separate, inPlace };

struct MovingCase {
    std::string function;  // "average", "variance" or "variance_centred"
    VolumeShape volume, element;
    std::string values, weights;
    Layout layout;
};

// Every class of element (a single weight, cubes, a line along x, a line along
// z, a flat one), with every kind of values and weights, and an in-place call.
inline std::vector<MovingCase> movingCases() {
    const VolumeShape elements[] = {{1, 1, 1}, {3, 3, 3}, {5, 5, 5}, {1, 1, 7},
                                    {7, 1, 1}, {1, 5, 3}, {3, 1, 5}};
    const char *const valueKinds[] = {"spread", "huge", "nonfinite"};
    const char *const weightKinds[] = {"mixed", "ones", "negative", "zero-sum"};
    std::vector<MovingCase> cases;
    for (const char *function : {"average", "variance"}) {
        for (const VolumeShape &element : elements) {
            for (const char *values : valueKinds) {
                for (const char *weights : weightKinds) {
                    // An x extent whose interior is no multiple of any vector width.
                    cases.push_back({function, {7, 6, 29}, element, values, weights, Layout::separate});
                }
            }
        }
        // Interiors narrower than one vector, and one voxel wide.
        cases.push_back({function, {5, 6, 5}, {3, 3, 3}, "spread", "mixed", Layout::separate});
        cases.push_back({function, {6, 9, 1}, {3, 3, 1}, "nonfinite", "mixed", Layout::separate});
        cases.push_back({function, {5, 6, 23}, {3, 3, 3}, "nonfinite", "mixed", Layout::inPlace});
    }
    // The companion's centred variance in its weights' domain: box elements
    // ("ones") take its separable sums, the others its direct ones.
    for (const VolumeShape &element : elements) {
        for (const char *values : valueKinds) {
            for (const char *weights : {"ones", "nonnegative"}) {
                cases.push_back({"variance_centred", {7, 6, 29}, element, values, weights,
                                 Layout::separate});
            }
        }
    }
    cases.push_back({"variance_centred", {4, 13, 2004}, {3, 3, 5}, "spread", "ones",
                     Layout::separate});
    return cases;
}

// Symmetric 3x3 matrices, one per voxel: "random" (entries spread over 2^-12 ..
// 2^12), "diagonal", "zero", "repeated" (eigenvalues two or three times over),
// "scaled" (huge and tiny entries), "nonfinite" (random with infinities and NaNs).
// The nine components are made in the call's order (hzz, hzy, hzx, hyz, hyy, hyx,
// hxz, hxy, hxx); in "upper-ignored" the upper triangle holds NaNs, which the
// solver must never read.
struct HessianCase {
    std::string matrices;
    std::size_t nPoints;
};

inline std::vector<HessianCase> hessianCases() {
    return {{"random", 257},   {"diagonal", 67}, {"zero", 5},         {"repeated", 66},
            {"scaled", 67},    {"nonfinite", 67}, {"upper-ignored", 67}};
}

inline std::vector<std::vector<float>> makeMatrices(Bits &bits, const HessianCase &kind) {
    const std::size_t n = kind.nPoints;
    std::vector<std::vector<float>> h(9, std::vector<float>(n, 0.0f));
    enum { zz, zy, zx, yz, yy, yx, xz, xy, xx };
    for (std::size_t p = 0; p < n; ++p) {
        float lower[6];  // zz, yz, yy, xz, xy, xx
        for (float &value : lower) value = spreadFloat(bits, -12, 12);
        if (kind.matrices == "diagonal") {
            lower[1] = lower[3] = lower[4] = 0.0f;
            if (p % 3 == 0) lower[2] = lower[0];  // with a repeated value
        } else if (kind.matrices == "zero") {
            for (float &value : lower) value = 0.0f;
            if (p % 2) lower[0] = -0.0f;
        } else if (kind.matrices == "repeated") {
            // c*I, and c*I + d*u*u^T with u along an axis or a diagonal: eigenvalue c twice.
            const float c = spreadFloat(bits, -4, 4), d = spreadFloat(bits, -4, 4);
            const float u[3][3] = {{1, 0, 0}, {0, 0, 1}, {1, 1, 1}};
            const float *axis = u[p % 3];
            const float scale = p % 6 < 3 ? 0.0f : d;
            lower[0] = c + scale * axis[0] * axis[0];
            lower[1] = scale * axis[1] * axis[0];
            lower[2] = c + scale * axis[1] * axis[1];
            lower[3] = scale * axis[2] * axis[0];
            lower[4] = scale * axis[2] * axis[1];
            lower[5] = c + scale * axis[2] * axis[2];
        } else if (kind.matrices == "scaled") {
            const bool huge = p % 2 == 0;
            for (float &value : lower) value = huge ? spreadFloat(bits, 60, 127) : spreadFloat(bits, -126, -60);
        } else if (kind.matrices == "nonfinite") {
            lower[bits.below(6)] = fromBits(specialWords[p % (sizeof specialWords / sizeof specialWords[0])]);
        }
        h[zz][p] = lower[0];
        h[yz][p] = lower[1];
        h[yy][p] = lower[2];
        h[xz][p] = lower[3];
        h[xy][p] = lower[4];
        h[xx][p] = lower[5];
        const bool garbage = kind.matrices == "upper-ignored";
        h[zy][p] = garbage ? fromBits(0x7FC0BEEFu) : lower[1];
        h[zx][p] = garbage ? fromBits(0xFF800000u) : lower[3];
        h[yx][p] = garbage ? fromBits(0x7F800000u) : lower[4];
    }
    return h;
}
