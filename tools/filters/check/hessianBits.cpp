// Long bit-for-bit check of the vectorised hessian against the sequential Eigen
// solver: many matrices of several kinds through hessianSequential, hessianAvx2
// and hessianAvx512 (all 12 float32 outputs), and double matrices straight
// through the lane solver and Eigen (eigenvalues and eigenvectors as doubles).
// Prints, per kind, how many matrices were compared and how many differed.
// Usage: hessianBits [matrices per kind, default 1000000] [seed]
// Built with -mavx512f; run it on a CPU with AVX-512F (scripts/hessian_soak.sh).
#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../src/kernels/hessianSimd.hpp"
#include "../src/kernels/targetKernels.hpp"

namespace {

// The standard fixes this engine's integers but not the algorithms of the std distributions fed by
// it, so a seed repeats the same matrices only with the same standard library.
typedef std::mt19937_64 Random;
// The lower triangle: hzz, hyz, hyy, hxz, hxy, hxx.
typedef std::vector<float> Field[6];
// A kind must set all six entries, in the order of Field: main reuses one array for every matrix,
// so an entry left out would keep its value from the previous one.
typedef std::function<void(Random &, float m[6])> MatrixKind;

// The exponent is uniform, not the value, so all magnitudes from 2^-60 to 2^60 are equally likely;
// an exponent of 10 gives 1024 or -1024. The result is never zero and stays within the normal
// float range.
float wideValue(Random &random) {
    std::uniform_real_distribution<double> exponent(-60.0, 60.0);
    std::uniform_int_distribution<int> sign(0, 1);
    return static_cast<float>((sign(random) ? -1.0 : 1.0) * std::exp2(exponent(random)));
}

// A symmetric matrix Q diag(l) Q^T with Q a random rotation, rounded to float.
void fromEigenvalues(Random &random, const double l[3], float m[6]) {
    std::normal_distribution<double> normal;
    Eigen::Matrix3d g;
    for (int i = 0; i < 9; ++i) g(i / 3, i % 3) = normal(random);
    // The Q factor of a matrix of normal numbers is orthogonal with a random orientation. Its
    // determinant may be -1, which makes no difference because the sign cancels in Q diag(l) Q^T.
    const Eigen::Matrix3d q = Eigen::HouseholderQR<Eigen::Matrix3d>(g).householderQ();
    const Eigen::Matrix3d a = q * Eigen::Vector3d(l[0], l[1], l[2]).asDiagonal() * q.transpose();
    // Only the lower triangle is kept, since rounding may leave the two halves of the product
    // slightly unequal. After the rounding to float the eigenvalues are close to l but no longer
    // exactly l.
    const double lower[6] = {a(0, 0), a(1, 0), a(1, 1), a(2, 0), a(2, 1), a(2, 2)};
    for (int i = 0; i < 6; ++i) m[i] = static_cast<float>(lower[i]);
}

// Positions of hyz, hxz and hxy in the six entries; 0, 2 and 5 are the diagonal.
const int offDiagonal[3] = {1, 3, 4};

// All kinds draw from one generator in list order, so adding or moving a kind changes the matrices
// of those after it. Each lambda builds its distributions anew per matrix, so no state is carried
// over inside them.
std::vector<std::pair<std::string, MatrixKind>> matrixKinds() {
    std::vector<std::pair<std::string, MatrixKind>> kinds;
    kinds.emplace_back("normal", [](Random &r, float m[6]) {
        std::normal_distribution<float> d;
        for (int i = 0; i < 6; ++i) m[i] = d(r);
    });
    kinds.emplace_back("uniform", [](Random &r, float m[6]) {
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (int i = 0; i < 6; ++i) m[i] = d(r);
    });
    kinds.emplace_back("wide 2^-60..2^60", [](Random &r, float m[6]) {
        for (int i = 0; i < 6; ++i) m[i] = wideValue(r);
    });
    kinds.emplace_back("full float range", [](Random &r, float m[6]) {
        std::uniform_int_distribution<std::uint32_t> bits(0, 0xffffffffu);
        for (int i = 0; i < 6; ++i) {
            std::uint32_t b;
            // An exponent field of all ones means infinity or NaN, so such words are drawn again,
            // about 1 in 256. Zeros and denormals of both signs stay in.
            do b = bits(r); while ((b & 0x7f800000u) == 0x7f800000u);
            std::memcpy(&m[i], &b, sizeof b);
        }
    });
    kinds.emplace_back("diagonal", [](Random &r, float m[6]) {
        std::normal_distribution<float> d;
        for (int i = 0; i < 6; ++i) m[i] = 0.0f;
        m[0] = d(r), m[2] = d(r), m[5] = d(r);
    });
    kinds.emplace_back("multiple of identity", [](Random &r, float m[6]) {
        const float c = wideValue(r);
        for (int i = 0; i < 6; ++i) m[i] = 0.0f;
        m[0] = m[2] = m[5] = c;
    });
    kinds.emplace_back("rank 1", [](Random &r, float m[6]) {
        std::normal_distribution<float> d;
        const float v[3] = {d(r), d(r), d(r)};
        // The product v v^T has eigenvalues 0, 0 and |v|^2 before rounding: v = (1, 2, 2) gives
        // the entries 1, 2, 4, 2, 4, 4 and the eigenvalue 9.
        m[0] = v[0] * v[0], m[1] = v[1] * v[0], m[2] = v[1] * v[1];
        m[3] = v[2] * v[0], m[4] = v[2] * v[1], m[5] = v[2] * v[2];
    });
    kinds.emplace_back("repeated eigenvalue", [](Random &r, float m[6]) {
        std::normal_distribution<double> d;
        const double a = d(r), b = d(r);
        const double l[3] = {a, a, b};
        fromEigenvalues(r, l, m);
    });
    kinds.emplace_back("small integers", [](Random &r, float m[6]) {
        // Five values in six places make 15625 possible matrices, so zeros and exact ties between
        // entries come up often.
        std::uniform_int_distribution<int> d(-2, 2);
        for (int i = 0; i < 6; ++i) m[i] = static_cast<float>(d(r));
    });
    kinds.emplace_back("signed zeros", [](Random &r, float m[6]) {
        std::uniform_int_distribution<int> d(0, 1);
        for (int i = 0; i < 6; ++i) m[i] = d(r) ? -0.0f : 0.0f;
    });
    kinds.emplace_back("denormals", [](Random &r, float m[6]) {
        std::uniform_int_distribution<std::uint32_t> bits(0, 0x007fffffu);
        std::uniform_int_distribution<int> d(0, 3);
        std::normal_distribution<float> normal;
        for (int i = 0; i < 6; ++i) {
            // With the exponent bits at zero the word is a denormal or a zero, negative in about a
            // quarter of the draws. A later draw replaces about a quarter of the entries by
            // ordinary numbers, so many matrices mix both sizes.
            const std::uint32_t b = bits(r) | (d(r) == 0 ? 0x80000000u : 0u);
            std::memcpy(&m[i], &b, sizeof b);
            if (d(r) == 1) m[i] = normal(r);
        }
    });
    kinds.emplace_back("zero off-diagonals", [](Random &r, float m[6]) {
        std::normal_distribution<float> d;
        std::uniform_int_distribution<int> which(1, 7);
        for (int i = 0; i < 6; ++i) m[i] = d(r);
        // The three bits choose which off-diagonals to clear: 5 has bits 0 and 2 set and clears
        // m[1] and m[4]. Starting at 1 means at least one is cleared, and 7 leaves a diagonal
        // matrix.
        const int zeros = which(r);
        for (int k = 0; k < 3; ++k) {
            if (zeros & (1 << k)) m[offDiagonal[k]] = 0.0f;
        }
    });
    kinds.emplace_back("close eigenvalues", [](Random &r, float m[6]) {
        std::normal_distribution<double> d;
        const double a = d(r);
        // The relative gap of about 1e-7 is near the spacing of floats, so the first two
        // eigenvalues almost merge once rounded, while the gap of about 1e-4 survives.
        const double l[3] = {a, a * (1.0 + 1e-7 * d(r)), a * (1.0 + 1e-4 * d(r))};
        fromEigenvalues(r, l, m);
    });
    return kinds;
}

// Second differences of a smoothed random volume (three box passes), as the
// hessian of an image gives them.
void smoothedHessian(Random &random, std::size_t count, Field &field) {
    const std::size_t n = 64, plane = n * n;
    std::normal_distribution<float> normal;
    std::vector<float> volume(n * plane);
    for (float &v : volume) v = normal(random);
    std::vector<float> scratch(volume.size());
    const std::size_t strides[3] = {plane, n, 1};
    // Two passes over three strides make six sweeps of a three-point mean, one axis at a time.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t stride : strides) {
            for (std::size_t i = 0; i < volume.size(); ++i) {
                // The comparison comes before the subtraction because the indices are unsigned.
                // Neighbours are taken in the flat array, so only its two ends are clamped.
                const std::size_t lo = i >= stride ? i - stride : i;
                const std::size_t hi = i + stride < volume.size() ? i + stride : i;
                scratch[i] = (volume[lo] + volume[i] + volume[hi]) / 3.0f;
            }
            // The swap makes the sweep's result the input of the next one, and leaves the final
            // result in volume, which the lambda below reads.
            volume.swap(scratch);
        }
    }
    auto at = [&](std::size_t z, std::size_t y, std::size_t x) { return volume[z * plane + y * n + x]; };
    // Positions run from 1 to 62, so that the steps of one voxel below stay inside 0 to 63. They
    // are drawn with repetition, as a large count exceeds the 62^3 = 238328 inner voxels.
    std::uniform_int_distribution<std::size_t> inner(1, n - 2);
    for (int c = 0; c < 6; ++c) field[c].resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t z = inner(random), y = inner(random), x = inner(random);
        const float c0 = at(z, y, x);
        field[0][k] = at(z + 1, y, x) - 2.0f * c0 + at(z - 1, y, x);
        field[2][k] = at(z, y + 1, x) - 2.0f * c0 + at(z, y - 1, x);
        field[5][k] = at(z, y, x + 1) - 2.0f * c0 + at(z, y, x - 1);
        // A mixed derivative is a central difference along two axes, each over a distance of 2,
        // hence the division by 4.
        field[1][k] = (at(z + 1, y + 1, x) - at(z + 1, y - 1, x) - at(z - 1, y + 1, x) + at(z - 1, y - 1, x)) / 4.0f;
        field[3][k] = (at(z + 1, y, x + 1) - at(z + 1, y, x - 1) - at(z - 1, y, x + 1) + at(z - 1, y, x - 1)) / 4.0f;
        field[4][k] = (at(z, y + 1, x + 1) - at(z, y + 1, x - 1) - at(z, y - 1, x + 1) + at(z, y - 1, x - 1)) / 4.0f;
    }
}

// Differing voxels between the outputs of two runs.
std::size_t differing(const std::vector<float> (&a)[12], const std::vector<float> (&b)[12]) {
    std::size_t count = 0;
    for (std::size_t k = 0; k < a[0].size(); ++k) {
        for (int o = 0; o < 12; ++o) {
            // Comparing bytes tells +0 from -0 and accepts a NaN only with the same payload, which
            // == would not do. The break counts a matrix once, however many of its outputs differ.
            if (std::memcmp(&a[o][k], &b[o][k], sizeof(float)) != 0) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void runKernel(void (*kernel)(const HessianCall &), const Field &field, std::vector<float> (&out)[12]) {
    const std::size_t count = field[0].size();
    // The six pointers follow the order of Field, and the empty braces stand for the output
    // pointers set in the loop. All six components must be as long as the first, whose size is
    // used as the count.
    HessianCall call = {field[0].data(), field[1].data(), field[2].data(), field[3].data(),
                        field[4].data(), field[5].data(), {}, count};
    for (int o = 0; o < 12; ++o) {
        out[o].assign(count, 0.0f);
        call.val[o] = out[o].data();
    }
    kernel(call);
}

// Returns the differing voxels of both vectorised kernels against the sequential one.
void compareField(const std::string &name, const Field &field, std::size_t &total, std::size_t &bad) {
    std::vector<float> reference[12], avx2[12], avx512[12];
    runKernel(hessianSequential, field, reference);
    runKernel(targetKernels(KernelTarget::avx2).hessian, field, avx2);
    runKernel(targetKernels(KernelTarget::avx512).hessian, field, avx512);
    const std::size_t bad2 = differing(reference, avx2), bad512 = differing(reference, avx512);
    std::printf("%-28s %10zu matrices  avx2 %zu differ  avx512 %zu differ\n", name.c_str(),
                field[0].size(), bad2, bad512);
    total += field[0].size();
    // A matrix that differs in both kernels adds 2 here but only 1 to total.
    bad += bad2 + bad512;
}

// Double matrices straight through the 16-lane solver against Eigen.
std::size_t compareDoubles(Random &random, std::size_t count, bool wide) {
    // Two parts of eight doubles make the 16 lanes, so lane 11 is part[1][3].
    typedef Real<Avx512Lanes, 2> V;
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> exponent(-500.0, 500.0);
    std::size_t bad = 0;
    // Work goes in full groups of 16, so a count that is no multiple is rounded up: 100 runs 7
    // groups, or 112 matrices.
    for (std::size_t first = 0; first < count; first += 16) {
        double m[16][6];
        V a[6];
        for (int lane = 0; lane < 16; ++lane) {
            for (int i = 0; i < 6; ++i) {
                // In the wide case each entry has its own exponent, so entries of one matrix can
                // be hundreds of powers of two apart, while the square of a single entry still
                // fits in a double.
                m[lane][i] = wide ? normal(random) * std::exp2(exponent(random)) : normal(random);
                a[i].part[lane / 8][lane % 8] = m[lane][i];
            }
        }
        V value[3], vec[3][3];
        solveSymmetric3(a, value, vec);
        for (int lane = 0; lane < 16; ++lane) {
            Eigen::Matrix3d s;
            // Eigen takes the values row by row, so the off-diagonal entries 1, 3 and 4 appear
            // twice to fill both triangles.
            s << m[lane][0], m[lane][1], m[lane][3], m[lane][1], m[lane][2], m[lane][4], m[lane][3],
                m[lane][4], m[lane][5];
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(s);
            bool same = true;
            for (int k = 0; k < 3; ++k) {
                const double v = value[k].part[lane / 8][lane % 8];
                same &= std::memcmp(&v, &solver.eigenvalues()(k), sizeof v) == 0;
                for (int row = 0; row < 3; ++row) {
                    // The second index picks the eigenvector, as Eigen stores them in columns. The
                    // test asks for more than a valid answer: a vector of opposite sign is also an
                    // eigenvector but counts as different.
                    const double e = vec[row][k].part[lane / 8][lane % 8];
                    same &= std::memcmp(&e, &solver.eigenvectors()(row, k), sizeof e) == 0;
                }
            }
            bad += !same;
        }
    }
    return bad;
}

}  // namespace

int main(int argc, char **argv) {
    // Text that is not a number parses as 0, and the run then compares no matrices and ends with
    // status 0.
    const std::size_t perKind = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    // One generator serves all parts in turn, so changing the number per kind also changes the
    // matrices of the later kinds, even with the same seed.
    Random random(seed);
    std::size_t total = 0, bad = 0;
    for (const auto &kind : matrixKinds()) {
        Field field;
        for (auto &component : field) component.resize(perKind);
        float m[6];
        for (std::size_t k = 0; k < perKind; ++k) {
            kind.second(random, m);
            for (int i = 0; i < 6; ++i) field[i][k] = m[i];
        }
        compareField(kind.first, field, total, bad);
    }
    {
        Field field;
        smoothedHessian(random, perKind, field);
        compareField("smoothed second differences", field, total, bad);
    }
    {
        // Non-finite inputs take the sequential solver inside the kernels.
        Field field;
        const float specials[3] = {NAN, INFINITY, -INFINITY};
        std::normal_distribution<float> normal;
        std::uniform_int_distribution<int> pick(0, 17);
        for (auto &component : field) component.resize(perKind / 10);
        for (std::size_t k = 0; k < perKind / 10; ++k) {
            for (int i = 0; i < 6; ++i) field[i][k] = normal(random);
            const int p = pick(random);
            // The remainder picks the entry and the quotient the special value: p = 13 puts
            // -INFINITY in entry 1, hyz. As p runs from 0 to 17, each matrix gets exactly one
            // special value.
            if (p < 18) field[p % 6][k] = specials[p / 6];
        }
        compareField("NaN and infinities", field, total, bad);
    }
    for (int wide = 0; wide < 2; ++wide) {
        const std::size_t differ = compareDoubles(random, perKind, wide != 0);
        std::printf("%-28s %10zu matrices  lanes %zu differ\n",
                    wide ? "double 2^-500..2^500" : "double normal", perKind, differ);
        total += perKind;
        bad += differ;
    }
    std::printf("total %zu matrices, %zu differing results\n", total, bad);
    // The exit status is 1 as soon as one result differs, so a calling script can test it.
    return bad == 0 ? 0 : 1;
}
