// The three operations, written once for both Python modules: check every
// argument and request every view with the interpreter lock held, then run the
// kernel under the module's lock policy. volumeOps holds the lock for the whole
// call; the companion's private module releases it around the kernel alone.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "checkedCalls.hpp"

// The lock stays held: calls from several Python threads run one after another.
struct HoldLock {};
// Other Python threads run while the kernel computes.
using ReleaseLock = pybind11::gil_scoped_release;

template <typename LockPolicy>
void movingOperation(const char *function, MovingOperation operation, const InputArray &imInNumpy,
                     const OutputArray &imOuNumpy, const InputArray &stElNumpy) {
    const CheckedMovingCall checked = checkMovingCall(function, imInNumpy, imOuNumpy, stElNumpy);
    [[maybe_unused]] const LockPolicy lock;
    runMovingFilter(operation, checked.call, checked.target);
}

template <typename LockPolicy>
void averageOperation(InputArray imInNumpy, OutputArray imOuNumpy, InputArray stElNumpy) {
    movingOperation<LockPolicy>("average", MovingOperation::average, imInNumpy, imOuNumpy,
                                stElNumpy);
}

template <typename LockPolicy>
void varianceOperation(InputArray imInNumpy, OutputArray imOuNumpy, InputArray stElNumpy) {
    movingOperation<LockPolicy>("variance", MovingOperation::variance, imInNumpy, imOuNumpy,
                                stElNumpy);
}

// The companion's variance (centred on each window, in double): the moving
// call's checks, then its weights'.
template <typename LockPolicy>
void centredVarianceOperation(InputArray imInNumpy, OutputArray imOuNumpy,
                              InputArray stElNumpy) {
    const CheckedMovingCall checked =
        checkMovingCall("variance_centred", imInNumpy, imOuNumpy, stElNumpy);
    requireVarianceWeights("variance_centred", checked.call);
    [[maybe_unused]] const LockPolicy lock;
    runMovingFilter(MovingOperation::centredVariance, checked.call, checked.target);
}

// hzy, hzx and hyx are accepted but never read: the matrix is symmetric, and
// the solver takes the lower triangle.
template <typename LockPolicy>
void hessianOperation(InputArray hzzNumpy, InputArray /*hzyNumpy*/, InputArray /*hzxNumpy*/,
                      InputArray hyzNumpy, InputArray hyyNumpy, InputArray /*hyxNumpy*/,
                      InputArray hxzNumpy, InputArray hxyNumpy, InputArray hxxNumpy,
                      OutputArray valANumpy, OutputArray valBNumpy, OutputArray valCNumpy,
                      OutputArray valAzNumpy, OutputArray valAyNumpy, OutputArray valAxNumpy,
                      OutputArray valBzNumpy, OutputArray valByNumpy, OutputArray valBxNumpy,
                      OutputArray valCzNumpy, OutputArray valCyNumpy, OutputArray valCxNumpy) {
    const CheckedHessianCall checked = checkHessianCall(
        "hessian", {&hzzNumpy, &hyzNumpy, &hyyNumpy, &hxzNumpy, &hxyNumpy, &hxxNumpy},
        {&valANumpy, &valBNumpy, &valCNumpy, &valAzNumpy, &valAyNumpy, &valAxNumpy, &valBzNumpy,
         &valByNumpy, &valBxNumpy, &valCzNumpy, &valCyNumpy, &valCxNumpy});
    [[maybe_unused]] const LockPolicy lock;
    runHessian(checked.call, checked.target);
}

// The fast solver, for the companion only: fields hzz, hyz, hyy, hxz, hxy, hxx,
// outputs valA, valB, valC and optionally the nine vector components.
template <typename LockPolicy>
void fastEigenOperation(const std::vector<InputArray> &fields,
                        const std::vector<OutputArray> &outputs) {
    const CheckedFastEigenCall checked = checkFastEigenCall("eigen_fast", fields, outputs);
    [[maybe_unused]] const LockPolicy lock;
    runFastEigen(checked.call, checked.vectors, checked.target);
}

// Runs a checked tile: the largest with largestOnly, else None.
template <typename LockPolicy>
pybind11::object runTile(const CheckedTileCall &checked) {
    double largest;
    {
        [[maybe_unused]] const LockPolicy lock;
        largest = runHessianTile(checked.call, checked.target);
    }
    if (!checked.call.largestOnly) return pybind11::none();
    return pybind11::float_(largest);
}

// The fused Hessian tile, for the companion only: with measure empty, the
// solver's 3 or 12 results; else one scale of the ridge measure as
// ridgeOperation (solver "exact": Frangi's float32 formulas on the module's
// eigen-solver), returning the largest with largestOnly, else None.
template <typename LockPolicy>
pybind11::object tileOperation(const InputArray &source, const std::array<std::size_t, 3> &offset,
                               const std::vector<InputArray> &weights,
                               const std::array<double, 6> &divisors,
                               const std::vector<OutputArray> &outputs, const std::string &measure,
                               bool blackRidges, const std::array<double, 3> &parameters,
                               float scale, float sigma, bool first, bool largestOnly,
                               const std::optional<OutputArray> &keep, const std::string &solver) {
    return runTile<LockPolicy>(checkTileCall(
        "hessian_tile", source, offset, weights, divisors, outputs, measure, blackRidges,
        parameters, scale, sigma, first, largestOnly, keep ? &*keep : nullptr, false, solver));
}

// The same from a box that hessian_tile kept (its smoothed values): only the
// differences and the row kernel run.
template <typename LockPolicy>
pybind11::object keptTileOperation(const InputArray &smoothed, const std::array<double, 6> &divisors,
                                   const std::vector<OutputArray> &outputs,
                                   const std::string &measure, bool blackRidges,
                                   const std::array<double, 3> &parameters, float scale,
                                   float sigma, bool first, bool largestOnly,
                                   const std::string &solver) {
    return runTile<LockPolicy>(checkTileCall("hessian_kept", smoothed, {0, 0, 0}, {}, divisors,
                                             outputs, measure, blackRidges, parameters, scale,
                                             sigma, first, largestOnly, nullptr, true, solver));
}

// One scale of a ridge measure, for the companion only. Returns the scale's
// largest global quantity with largestOnly (nothing written), else None.
template <typename LockPolicy>
pybind11::object ridgeOperation(const std::vector<InputArray> &fields,
                                const std::vector<OutputArray> &outputs, const std::string &measure,
                                bool blackRidges, const std::array<double, 3> &parameters,
                                float scale, float sigma, bool first, bool largestOnly) {
    const CheckedRidgeCall checked = checkRidgeCall("ridge_scale", fields, outputs, measure,
                                                    blackRidges, parameters, scale, sigma, first,
                                                    largestOnly);
    double largest;
    {
        [[maybe_unused]] const LockPolicy lock;
        largest = runRidge(checked.call, largestOnly, checked.target);
    }
    if (!largestOnly) return pybind11::none();
    return pybind11::float_(largest);
}
