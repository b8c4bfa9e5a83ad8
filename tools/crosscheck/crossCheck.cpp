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
// "-sato", "-jerman"). Usage: crossCheck > out.txt
#include <cstdio>
#include <string>
#include <vector>

#include "../filters/src/kernels/hessianKernels.hpp"
#include "../filters/src/kernels/kernelTarget.hpp"
#include "../filters/src/kernels/movingKernels.hpp"
#include "../filters/src/kernels/ridgeKernels.hpp"
#include "crossCheckCases.hpp"

namespace {

void printWords(const std::string &name, const char *target, const char *output,
                const float *data, std::size_t count) {
    std::printf("%s\t%s\t%s\t", name.c_str(), target, output);
    for (std::size_t n = 0; n < count; ++n) std::printf("%08x", static_cast<unsigned>(toBits(data[n])));
    std::printf("\n");
}

std::string shapeName(VolumeShape shape) {
    return std::to_string(shape.nz) + "x" + std::to_string(shape.ny) + "x" + std::to_string(shape.nx);
}

void runMovingCases(const std::vector<KernelTarget> &targets) {
    std::uint64_t seed = 1;
    for (const MovingCase &c : movingCases()) {
        const std::string name = c.function + "-" + shapeName(c.volume) + "-element" +
                                 shapeName(c.element) + "-" + c.values + "-" + c.weights +
                                 (c.layout == Layout::inPlace ? "-in-place" : "");
        Bits bits(seed++);
        const std::vector<float> volume = makeValues(bits, c.volume.count(), c.values);
        const std::vector<float> element = makeWeights(bits, c.element.count(), c.weights);
        printWords(name, "input", "volume", volume.data(), volume.size());
        printWords(name, "input", "element", element.data(), element.size());
        const MovingOperation operation =
            c.function == "average" ? MovingOperation::average : MovingOperation::variance;
        for (KernelTarget target : targets) {
            // The output starts as a copy of the input: the border keeps it, and
            // an in-place call reads and writes this one array.
            std::vector<float> output = volume;
            const MovingCall call = {c.layout == Layout::inPlace ? output.data() : volume.data(),
                                     output.data(), element.data(), c.volume, c.element};
            runMovingFilter(operation, call, target);
            printWords(name, kernelTargetName(target), "out", output.data(), output.size());
        }
    }
}

void runHessianCases(const std::vector<KernelTarget> &targets) {
    const char *const outputNames[12] = {"valA",  "valB",  "valC",  "valAz", "valAy", "valAx",
                                         "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"};
    const char *const inputNames[9] = {"hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"};
    std::uint64_t seed = 1000;
    for (const HessianCase &c : hessianCases()) {
        const std::string name = "hessian-" + c.matrices;
        Bits bits(seed++);
        const std::vector<std::vector<float>> h = makeMatrices(bits, c);
        for (int i = 0; i < 9; ++i) printWords(name, "input", inputNames[i], h[i].data(), c.nPoints);
        for (KernelTarget target : targets) {
            std::vector<std::vector<float>> out(12, std::vector<float>(c.nPoints, -1.0f));
            HessianCall call;
            // The lower triangle, row by row: hzz, hyz, hyy, hxz, hxy, hxx.
            call.hzz = h[0].data();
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
                for (auto &o : out) o.assign(c.nPoints, -1.0f);
                runFastEigen(call, vectors, target);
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
                RidgeCall ridge = {{call.hzz, call.hyz, call.hyy, call.hxz, call.hxy, call.hxx},
                                   c.nPoints, 1.0f, 1.0f, true, measures[k],
                                   out[0].data(), out[1].data(),
                                   {out[2].data(), out[3].data(), out[4].data()}};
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

}  // namespace

int main() {
    const std::vector<KernelTarget> targets = runnableKernelTargets();
    std::string names;
    for (KernelTarget target : targets) names += std::string(names.empty() ? "" : " ") + kernelTargetName(target);
    std::fprintf(stderr, "crossCheck: targets %s\n", names.c_str());
    runMovingCases(targets);
    runHessianCases(targets);
    return 0;
}
