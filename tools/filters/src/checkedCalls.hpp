// Python arguments turned into kernel calls. Every check runs, and every buffer
// view is requested, here, with the interpreter lock held; what comes out is a
// plain call that a kernel can run with the lock released. Shared by the
// volumeOps module and the companion's private module, so both accept and
// reject exactly the same arguments.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <vector>

#include "arrayArguments.hpp"
#include "kernels/hessianKernels.hpp"
#include "kernels/movingKernels.hpp"
#include "kernels/ridgeKernels.hpp"

using InputArray = pybind11::array_t<float, pybind11::array::forcecast>;

// The views keep the arrays' memory in place for as long as the call lives;
// destroy it with the interpreter lock held.
struct CheckedMovingCall {
    pybind11::buffer_info imInBuf, imOuBuf, stElBuf;
    MovingCall call;
    KernelTarget target;
};

CheckedMovingCall checkMovingCall(const char *function, const InputArray &imInNumpy,
                                  const OutputArray &imOuNumpy, const InputArray &stElNumpy);

// The centred variance's weights: finite and >= 0, with a positive sum (a
// weighted variance has no meaning otherwise). Throws std::invalid_argument.
void requireVarianceWeights(const char *function, const MovingCall &call);

struct CheckedHessianCall {
    std::array<pybind11::buffer_info, 6> readBufs;
    std::array<pybind11::buffer_info, 12> outputBufs;
    HessianCall call;
    KernelTarget target;
};

// reads: hzz, hyz, hyy, hxz, hxy, hxx; outputs: valA ... valCx in write order.
CheckedHessianCall checkHessianCall(const char *function,
                                    const std::array<const InputArray *, 6> &reads,
                                    const std::array<const OutputArray *, 12> &outputs);

// The fast solver's call: the six lower-triangle fields, then 3 outputs
// (eigenvalues) or 12 (with the vectors), in hessian's write order.
struct CheckedFastEigenCall {
    std::array<pybind11::buffer_info, 6> readBufs;
    std::vector<pybind11::buffer_info> outputBufs;
    HessianCall call;
    bool vectors;
    KernelTarget target;
};

CheckedFastEigenCall checkFastEigenCall(const char *function, const std::vector<InputArray> &reads,
                                        const std::vector<OutputArray> &outputs);

// One scale of a ridge measure: the six fields, then 1 running output (the
// response) or 5 (with the best sigma and the direction z, y, x).
struct CheckedRidgeCall {
    std::array<pybind11::buffer_info, 6> readBufs;
    std::vector<pybind11::buffer_info> outputBufs;
    RidgeCall call;
    KernelTarget target;
};

// The fused Hessian tile: a block, the offset of this scale's box in it, the
// three 1-D Gaussian weights, the six divisors (hzz, hyy, hxx, hyz, hxz, hxy),
// and outputs of the box less radius + 1 on each side: 3 or 12 eigen-results
// (measure empty), or a ridge measure's 1 or 5 running outputs (none with
// largestOnly). keep: where the tile also writes its smoothed box (output + 2
// along each axis). fromKept: the source is such a box (weights and offset
// unused), and the outputs are the box less 1 on each side.
struct CheckedTileCall {
    pybind11::buffer_info sourceBuf;
    std::array<pybind11::buffer_info, 3> weightBufs;
    std::vector<pybind11::buffer_info> outputBufs;
    pybind11::buffer_info keptBuf;
    HessianTileCall call;
    KernelTarget target;
};

CheckedTileCall checkTileCall(const char *function, const InputArray &source,
                              const std::array<std::size_t, 3> &offset,
                              const std::vector<InputArray> &weights,
                              const std::array<double, 6> &divisors,
                              const std::vector<OutputArray> &outputs, const std::string &measure,
                              bool blackRidges, const std::array<double, 3> &parameters,
                              float scale, float sigma, bool first, bool largestOnly,
                              const OutputArray *keep = nullptr, bool fromKept = false,
                              const std::string &solver = "fast");

CheckedRidgeCall checkRidgeCall(const char *function, const std::vector<InputArray> &reads,
                                const std::vector<OutputArray> &outputs, const std::string &measure,
                                bool blackRidges, const std::array<double, 3> &parameters,
                                float scale, float sigma, bool first, bool largestOnly);
