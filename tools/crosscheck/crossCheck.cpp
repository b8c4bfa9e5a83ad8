// Runs the shared table of cases (crossCheckCases.hpp) through the kernel layer
// with every target that this build has and this CPU runs, and prints every
// output word in hex, one line per case, target and output array:
//
//     CASE<TAB>TARGET<TAB>OUTPUT<TAB>WORDS
//
// with TARGET "input" for a line that holds the case's input words (so a
// comparison also shows that every build saw the same inputs). Builds for
// other CPUs and compilers print the same lines when they give the same bits;
// tools/crosscheck/compareBits.py compares them. The hessian cases also run the
// fast eigen-solver ("-fast", "-fast-values") and the ridge measures ("-frangi",
// "-sato", "-jerman"); the tile cases run the fused Hessian tile on blocks.
// Usage: crossCheck > out.txt
#include <cstdio>
#include <string>
#include <vector>

#include "../filters/src/kernels/hessianKernels.hpp"
#include "../filters/src/kernels/kernelTarget.hpp"
#include "../filters/src/kernels/movingKernels.hpp"
#include "../filters/src/kernels/ridgeKernels.hpp"
#include "crossCheckCases.hpp"

namespace {

// Prints the raw bits of each float, because a decimal print would hide the sign of a zero and the
// payload of a NaN. Every word takes exactly eight digits with no separator, so 1.0f followed by
// -1.0f prints as 3f800000bf800000. A count of 0 still gives a line, with an empty last field.
void printWords(const std::string &name, const char *target, const char *output,
                const float *data, std::size_t count) {
    std::printf("%s\t%s\t%s\t", name.c_str(), target, output);
    for (std::size_t n = 0; n < count; ++n) std::printf("%08x", static_cast<unsigned>(toBits(data[n])));
    std::printf("\n");
}

std::string shapeName(VolumeShape shape) {
    return std::to_string(shape.nz) + "x" + std::to_string(shape.ny) + "x" + std::to_string(shape.nx);
}

// The inputs are made and printed once per case, outside the loop over targets, so that all
// targets of a build work on the same arrays.
void runMovingCases(const std::vector<KernelTarget> &targets) {
    // Each case gets its own seed from its place in the table, so its inputs do not depend on how
    // many numbers earlier cases drew. A case inserted in the middle shifts the seeds, and so the
    // inputs, of all cases after it; one added at the end leaves the others as they were.
    std::uint64_t seed = 1;
    for (const MovingCase &c : movingCases()) {
        const std::string name = c.function + "-" + shapeName(c.volume) + "-element" +
                                 shapeName(c.element) + "-" + c.values + "-" + c.weights +
                                 (c.layout == Layout::inPlace ? "-in-place" : "");
        Bits bits(seed++);
        // The volume is drawn before the element from the same generator; swapping these two lines
        // would change both inputs.
        const std::vector<float> volume = makeValues(bits, c.volume.count(), c.values);
        const std::vector<float> element = makeWeights(bits, c.element.count(), c.weights);
        printWords(name, "input", "volume", volume.data(), volume.size());
        printWords(name, "input", "element", element.data(), element.size());
        // Any name other than the first two selects the centred variance, which the table spells
        // "variance_centred".
        const MovingOperation operation =
            c.function == "average"    ? MovingOperation::average
            : c.function == "variance" ? MovingOperation::variance
                                       : MovingOperation::centredVariance;
        for (KernelTarget target : targets) {
            // The output starts as a copy of the input: the border keeps it, and
            // an in-place call reads and writes this one array.
            std::vector<float> output = volume;
            // In place, source and output are the same pointer. Otherwise the kernel reads the
            // const volume, which stays intact for the next target.
            const MovingCall call = {c.layout == Layout::inPlace ? output.data() : volume.data(),
                                     output.data(), element.data(), c.volume, c.element};
            runMovingFilter(operation, call, target);
            printWords(name, kernelTargetName(target), "out", output.data(), output.size());
        }
    }
}

// Three stages run per target on the same matrices: the hessian kernel, the fast solver, then the
// ridge measures. They share the arrays in out, so each stage must print its results before the
// next one refills them.
void runHessianCases(const std::vector<KernelTarget> &targets) {
    const char *const outputNames[12] = {"valA",  "valB",  "valC",  "valAz", "valAy", "valAx",
                                         "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"};
    const char *const inputNames[9] = {"hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"};
    // The moving cases use seeds 1 to 217, so starting at 1000 keeps the two tables' input streams
    // apart; the tile cases start at 5000 likewise.
    std::uint64_t seed = 1000;
    for (const HessianCase &c : hessianCases()) {
        const std::string name = "hessian-" + c.matrices;
        Bits bits(seed++);
        const std::vector<std::vector<float>> h = makeMatrices(bits, c);
        for (int i = 0; i < 9; ++i) printWords(name, "input", inputNames[i], h[i].data(), c.nPoints);
        for (KernelTarget target : targets) {
            // An element that a kernel leaves unwritten shows up in the output as bf800000, the
            // bits of -1.0f.
            std::vector<std::vector<float>> out(12, std::vector<float>(c.nPoints, -1.0f));
            HessianCall call;
            // The lower triangle, row by row: hzz, hyz, hyy, hxz, hxy, hxx.
            call.hzz = h[0].data();
            // The upper triangle, h[1], h[2] and h[5], is printed as input but has no field in the
            // call.
            call.hyz = h[3].data();
            call.hyy = h[4].data();
            call.hxz = h[6].data();
            call.hxy = h[7].data();
            call.hxx = h[8].data();
            for (int i = 0; i < 12; ++i) call.val[i] = out[i].data();
            call.nPoints = c.nPoints;
            runHessian(call, target);
            for (int i = 0; i < 12; ++i) {
                printWords(name, kernelTargetName(target), outputNames[i], out[i].data(), c.nPoints);
            }
            // The fast solver, with and without the vectors, on the same matrices.
            for (const bool vectors : {true, false}) {
                const std::string fastName = name + (vectors ? "-fast" : "-fast-values");
                // The pointers in call.val were set once, so the refill must not move the arrays;
                // assigning the same count keeps their storage.
                for (auto &o : out) o.assign(c.nPoints, -1.0f);
                runFastEigen(call, vectors, target);
                // Without vectors only valA, valB and valC are printed, although the call still
                // carries all twelve pointers.
                for (int i = 0; i < (vectors ? 12 : 3); ++i) {
                    printWords(fastName, kernelTargetName(target), outputNames[i], out[i].data(),
                               c.nPoints);
                }
            }
            // The ridge measures over three scales, with directions.
            const RidgeMeasure measures[3] = {{RidgeMeasure::frangi, false, {0.5, 0.5, 8.0}},
                                              {RidgeMeasure::sato, true, {0.25, 0.5, 1.0}},
                                              {RidgeMeasure::jerman, false, {2.0, 0.0, 0.0}}};
            const char *const measureNames[3] = {"frangi", "sato", "jerman"};
            const char *const ridgeNames[5] = {"response", "sigma", "dz", "dy", "dx"};
            for (int k = 0; k < 3; ++k) {
                for (auto &o : out) o.assign(c.nPoints, -1.0f);
                // The ridge call reads the same six matrix arrays and reuses the first five arrays
                // of out for its results. The scale and sigma given here are replaced before each
                // run.
                RidgeCall ridge = {{call.hzz, call.hyz, call.hyy, call.hxz, call.hxy, call.hxx},
                                   c.nPoints, 1.0f, 1.0f, true, measures[k],
                                   out[0].data(), out[1].data(),
                                   {out[2].data(), out[3].data(), out[4].data()}};
                // The three runs use scales 1, 4 and 9 and write to the same arrays with no refill
                // between them; first is cleared after sigma 1. Only the state after sigma 3 is
                // printed, so the lines show the combined result and not each scale.
                for (const float sigma : {1.0f, 2.0f, 3.0f}) {
                    ridge.scale = sigma * sigma;
                    ridge.sigma = sigma;
                    runRidge(ridge, false, target);
                    ridge.first = false;
                }
                for (int i = 0; i < 5; ++i) {
                    printWords(name + "-" + measureNames[k], kernelTargetName(target), ridgeNames[i],
                               out[i].data(), c.nPoints);
                }
            }
        }
    }
}

// The fused tile on blocks with weights of every sign and odd shapes: its
// eigen-results (3 and 12) and the three measures over two scales, with the
// largest of each first scale as one more word.
void runTileCases(const std::vector<KernelTarget> &targets) {
    // The entries of offset and radius go z, y, x, matching the extents array below.
    struct TileCase {
        VolumeShape block;
        std::size_t offset[3], radius[3];
        const char *values;
    };
    const TileCase cases[] = {{{17, 19, 23}, {0, 1, 2}, {2, 3, 1}, "spread"},
                              {{12, 30, 14}, {1, 0, 0}, {1, 1, 4}, "nonfinite"},
                              {{9, 9, 40}, {0, 0, 0}, {3, 2, 0}, "huge"}};
    const char *const outputNames[12] = {"valA",  "valB",  "valC",  "valAz", "valAy", "valAx",
                                         "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"};
    const char *const ridgeNames[5] = {"response", "sigma", "dz", "dy", "dx"};
    std::uint64_t seed = 5000;
    for (const TileCase &c : cases) {
        const std::string name = "tile-" + shapeName(c.block) + "-" + c.values;
        Bits bits(seed++);
        const std::vector<float> block = makeValues(bits, c.block.count(), c.values);
        std::vector<float> weights[3];
        // A radius r needs 2r + 1 weights, so radius 3 draws seven and radius 0 a single one. The
        // axes are drawn in z, y, x order after the block, and that order is part of what fixes
        // the inputs.
        for (int axis = 0; axis < 3; ++axis) weights[axis] = makeWeights(bits, 2 * c.radius[axis] + 1, "mixed");
        printWords(name, "input", "block", block.data(), block.size());
        for (int axis = 0; axis < 3; ++axis) {
            printWords(name, "input", "weights", weights[axis].data(), weights[axis].size());
        }
        // The braces clear every field first, as the eigen runs start before call.ridge is filled
        // in.
        HessianTileCall call{};
        call.source = block.data();
        call.block = c.block;
        std::size_t extents[3] = {c.block.nz, c.block.ny, c.block.nx}, output[3];
        for (int axis = 0; axis < 3; ++axis) {
            call.offset[axis] = c.offset[axis];
            call.radius[axis] = c.radius[axis];
            call.weights[axis] = weights[axis].data();
            // Each side loses the offset, the radius and one more voxel. For the 17x19x23 block
            // this gives 17 - 0 - 6 = 11, 19 - 2 - 8 = 9 and 23 - 4 - 4 = 15. The arithmetic is
            // unsigned, so a new case needs extents larger than what is taken off, or the result
            // wraps to a huge size.
            output[axis] = extents[axis] - 2 * c.offset[axis] - 2 * (c.radius[axis] + 1);
        }
        call.output = VolumeShape{output[0], output[1], output[2]};
        const float second[3] = {1.0f, 4.0f, 0.49f}, mixed[3] = {8.0f, 2.8f, 1.4f};
        for (int k = 0; k < 3; ++k) {
            call.second[k] = second[k];
            call.mixed[k] = mixed[k];
        }
        const std::size_t n = call.output.count();
        for (KernelTarget target : targets) {
            std::vector<std::vector<float>> out(12, std::vector<float>(n, -1.0f));
            for (const bool vectors : {true, false}) {
                for (auto &o : out) o.assign(n, -1.0f);
                // The call is reused for all targets and the ridge part below leaves eigen false,
                // so it has to be set again here.
                call.eigen = true;
                call.vectors = vectors;
                // In the values-only run the nine vector pointers are null, unlike in
                // runHessianCases, where they stay set.
                for (int i = 0; i < 12; ++i) call.values.val[i] = i < (vectors ? 12 : 3) ? out[i].data() : nullptr;
                runHessianTile(call, target);
                for (int i = 0; i < (vectors ? 12 : 3); ++i) {
                    printWords(name + (vectors ? "-fast" : "-fast-values"), kernelTargetName(target),
                               outputNames[i], out[i].data(), n);
                }
            }
            const RidgeMeasure measures[3] = {{RidgeMeasure::frangi, false, {0.5, 0.5, 8.0}},
                                              {RidgeMeasure::sato, true, {0.25, 0.5, 1.0}},
                                              {RidgeMeasure::jerman, false, {2.0, 0.0, 0.0}}};
            const char *const measureNames[3] = {"frangi", "sato", "jerman"};
            call.eigen = false;
            for (int k = 0; k < 3; ++k) {
                for (auto &o : out) o.assign(n, -1.0f);
                // The matrix pointers are empty and the count is 0, because the tile works from
                // call.source and call.output instead.
                call.ridge = RidgeCall{{}, 0, 1.0f, 1.0f, true, measures[k], out[0].data(),
                                       out[1].data(), {out[2].data(), out[3].data(), out[4].data()}};
                call.largestOnly = true;
                // This run comes before the loop, while scale and sigma are still 1.0f, so the
                // value belongs to the same scale as the loop's first run. It is narrowed to float
                // to be printed as one word.
                const float largest = static_cast<float>(runHessianTile(call, target));
                call.largestOnly = false;
                for (const float sigma : {1.0f, 2.0f}) {
                    call.ridge.scale = sigma * sigma;
                    call.ridge.sigma = sigma;
                    runHessianTile(call, target);
                    call.ridge.first = false;
                }
                const std::string ridgeName = name + "-" + measureNames[k];
                printWords(ridgeName, kernelTargetName(target), "largest", &largest, 1);
                for (int i = 0; i < 5; ++i) {
                    printWords(ridgeName, kernelTargetName(target), ridgeNames[i], out[i].data(), n);
                }
            }
        }
    }
}

}  // namespace

// The order of the three runs fixes the order of the lines. The return value is 0 whatever the
// kernels give, as results are only printed here and not judged.
int main() {
    const std::vector<KernelTarget> targets = runnableKernelTargets();
    std::string names;
    for (KernelTarget target : targets) names += std::string(names.empty() ? "" : " ") + kernelTargetName(target);
    // The target list goes to stderr, so that redirected stdout holds nothing but table lines.
    std::fprintf(stderr, "crossCheck: targets %s\n", names.c_str());
    runMovingCases(targets);
    runHessianCases(targets);
    runTileCases(targets);
    return 0;
}
