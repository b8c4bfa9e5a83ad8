// Argument checks and buffer views for every operation.
#include "checkedCalls.hpp"

#include "kernels/memoryRanges.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// Turns Python arrays and options into plain call structs of pointers, extents and settings that a
// kernel can run without touching Python. Each check function follows the same path: it validates
// option names and list lengths, derives the voxel count from the first input, checks the arrays
// against that count, requests buffer views, and then copies the views' pointers into the call.
// The views travel in the returned struct beside the call, because the raw pointers are good only
// while those views live. Bad arguments raise an exception before a call is returned, so no kernel
// sees a half-checked one.
VolumeShape elementShape(const py::array &stElNumpy, const std::string &name) {
    const VolumeShape extents = volumeExtents(stElNumpy, name);
    for (const std::size_t extent : {extents.nz, extents.ny, extents.nx}) {
        if (extent % 2 == 0) {
            throw std::invalid_argument(name + " must have odd extents along z, y and x, got " +
                                        std::to_string(extents.nz) + " x " +
                                        std::to_string(extents.ny) + " x " +
                                        std::to_string(extents.nx));
        }
    }
    return extents;
}

// The array checks cover type, layout and size but not alignment, so data is reached through
// UnalignedFloat instead of a plain float pointer.
const UnalignedFloat *readPointer(const py::buffer_info &view) {
    return static_cast<const UnalignedFloat *>(view.ptr);
}

UnalignedFloat *writePointer(const py::buffer_info &view) {
    return static_cast<UnalignedFloat *>(view.ptr);
}

// A float as Python prints it for most values: the shortest of %.9g.
std::string floatText(float value) {
    char text[32];
    // Nine significant digits are enough to tell any two float32 values apart, so 0.1f prints as
    // 0.100000001. The longest results, such as -1.17549435e-38, fit the buffer easily.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// This order is shared with readLowerTriangle and readPositions; changing one alone would attach a
// field to the wrong name or pointer.
const char *const readNames[6] = {"hzz", "hyz", "hyy", "hxz", "hxy", "hxx"};

// The six read fields of a Hessian call, in readNames' order.
void readLowerTriangle(HessianCall &call, const std::array<py::buffer_info, 6> &views) {
    call.hzz = readPointer(views[0]);
    call.hyz = readPointer(views[1]);
    call.hyy = readPointer(views[2]);
    call.hxz = readPointer(views[3]);
    call.hxy = readPointer(views[4]);
    call.hxx = readPointer(views[5]);
}

// Callers run this before they use an output's index to look up outputNames, which has twelve
// entries.
void eigenOutputCount(const char *function, std::size_t count) {
    if (count != 3 && count != 12) {
        throw std::invalid_argument(std::string(function) +
                                    ": outputs must be 3 arrays (valA, valB, valC) or 12 (with the "
                                    "vectors), got " + std::to_string(count));
    }
}
// One-based positions of the six fields among hessian's nine component arguments. Positions 2, 3
// and 6 are absent because those components are not read; the outputs follow from position 10.
const int readPositions[6] = {1, 4, 5, 7, 8, 9};
const char *const outputNames[12] = {"valA",  "valB",  "valC",  "valAz", "valAy", "valAx",
                                     "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"};

}  // namespace

// The input's extents set the float count for both volumes, while the element is measured by its
// own extents. The local output reference may end with this function, since the requested view
// holds its own reference to the array.
CheckedMovingCall checkMovingCall(const char *function, const InputArray &imInNumpy,
                                  const OutputArray &imOuNumpy, const InputArray &stElNumpy) {
    const std::string inputName = argumentName(function, "input volume", 1);
    const std::string elementName = argumentName(function, "structuring element", 3);
    const VolumeShape volume = volumeExtents(imInNumpy, inputName);
    requireLinearFloats(imInNumpy, inputName, volume.count());
    const VolumeShape element = elementShape(stElNumpy, elementName);
    requireLinearFloats(stElNumpy, elementName, element.count());
    // The output's own shape is never read: it is addressed with the input's extents.
    const py::array_t<float> output =
        outputArray(imOuNumpy, argumentName(function, "output volume", 2), volume.count());
    const KernelTarget target = kernelTarget();

    CheckedMovingCall checked{imInNumpy.request(), output.request(true), stElNumpy.request(),
                              MovingCall{}, target};
    // The pointers come from the views already stored in the struct. They address the arrays'
    // memory rather than the struct, so returning or moving it leaves them valid.
    checked.call = {readPointer(checked.imInBuf), writePointer(checked.imOuBuf),
                    readPointer(checked.stElBuf), volume, element};
    return checked;
}

// Reads the weights through call.stEl, so it needs a call already filled by checkMovingCall. That
// function accepts odd extents only, which leaves at least one weight to look at.
void requireVarianceWeights(const char *function, const MovingCall &call) {
    const std::size_t count = call.element.count();
    bool positive = false;
    for (std::size_t idSt = 0; idSt < count; ++idSt) {
        const float weight = call.stEl[idSt];
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected along with negative and infinite weights. Negative zero passes as zero.
        if (!(weight >= 0.0f && weight <= std::numeric_limits<float>::max())) {
            throw std::invalid_argument(std::string(function) +
                                        ": the weights must be finite and >= 0, got " +
                                        floatText(weight));
        }
        // With negative weights ruled out, a single weight above zero proves the sum positive, so
        // nothing has to be added up or rounded.
        positive = positive || weight > 0.0f;
    }
    if (!positive) {
        throw std::invalid_argument(std::string(function) +
                                    ": the weights must have a positive sum, got all 0");
    }
}

CheckedHessianCall checkHessianCall(const char *function,
                                    const std::array<const InputArray *, 6> &reads,
                                    const std::array<const OutputArray *, 12> &outputs) {
    // The first field alone fixes the voxel count. The other arrays need only hold that many
    // contiguous floats; their shapes are not compared with it.
    const std::size_t nPoints =
        volumeExtents(*reads[0], argumentName(function, readNames[0], readPositions[0])).count();
    for (std::size_t a = 0; a < reads.size(); ++a) {
        requireLinearFloats(*reads[a], argumentName(function, readNames[a], readPositions[a]),
                            nPoints);
    }
    // Keeps the checked arrays so that all twelve outputs have passed before the first view is
    // requested.
    std::array<py::array_t<float>, 12> checkedOutputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        // The offset of 10 turns an index into the argument position: valA is argument 10 and
        // valCx, at index 11, is argument 21.
        checkedOutputs[o] = outputArray(
            *outputs[o], argumentName(function, outputNames[o], static_cast<int>(o) + 10), nPoints);
    }
    const KernelTarget target = kernelTarget();

    CheckedHessianCall checked;
    checked.target = target;
    for (std::size_t a = 0; a < reads.size(); ++a) checked.readBufs[a] = reads[a]->request();
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        checked.outputBufs[o] = checkedOutputs[o].request(true);
    }
    HessianCall &call = checked.call;
    readLowerTriangle(call, checked.readBufs);
    for (std::size_t o = 0; o < outputs.size(); ++o) call.val[o] = writePointer(checked.outputBufs[o]);
    call.nPoints = nPoints;
    return checked;
}

CheckedFastEigenCall checkFastEigenCall(const char *function, const std::vector<InputArray> &reads,
                                        const std::vector<OutputArray> &outputs) {
    // The length check must come first, because reads[0] is indexed below and readBufs has room
    // for exactly six views.
    if (reads.size() != 6) {
        throw std::invalid_argument(std::string(function) +
                                    ": fields must be 6 arrays (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                                    std::to_string(reads.size()));
    }
    eigenOutputCount(function, outputs.size());
    const std::size_t nPoints =
        volumeExtents(reads[0], argumentName(function, readNames[0], 1)).count();
    // The fields arrive as one list, so each message gives position 1 and tells them apart by
    // name; the outputs likewise share position 2.
    for (std::size_t a = 0; a < reads.size(); ++a) {
        requireLinearFloats(reads[a], argumentName(function, readNames[a], 1), nPoints);
    }
    std::vector<py::array_t<float>> checkedOutputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        checkedOutputs.push_back(
            outputArray(outputs[o], argumentName(function, outputNames[o], 2), nPoints));
    }
    CheckedFastEigenCall checked;
    checked.target = kernelTarget();
    checked.vectors = outputs.size() == 12;
    for (std::size_t a = 0; a < reads.size(); ++a) checked.readBufs[a] = reads[a].request();
    for (auto &output : checkedOutputs) checked.outputBufs.push_back(output.request(true));
    HessianCall &call = checked.call;
    readLowerTriangle(call, checked.readBufs);
    // Fills all twelve pointers whatever the output count. With three outputs, val[0] to val[2]
    // are set and val[3] to val[11] are null, in agreement with vectors being false.
    for (std::size_t o = 0; o < 12; ++o) {
        call.val[o] = o < checked.outputBufs.size() ? writePointer(checked.outputBufs[o]) : nullptr;
    }
    call.nPoints = nPoints;
    return checked;
}

namespace {

RidgeMeasure ridgeMeasure(const char *function, const std::string &measure, bool blackRidges,
                          const std::array<double, 3> &parameters) {
    // Starts as frangi, so the chain below changes the kind for the other two names and its last
    // branch rejects anything unknown. Names are matched exactly, including case.
    RidgeMeasure kind{RidgeMeasure::frangi, blackRidges, {parameters[0], parameters[1], parameters[2]}};
    if (measure == "sato") {
        kind.kind = RidgeMeasure::sato;
    } else if (measure == "jerman") {
        kind.kind = RidgeMeasure::jerman;
    } else if (measure != "frangi") {
        throw std::invalid_argument(std::string(function) + ": measure must be 'frangi', 'sato' or "
                                    "'jerman', got '" + measure + "'");
    }
    return kind;
}

void ridgeOutputCount(const char *function, std::size_t count, bool largestOnly) {
    // The conditional covers the whole test: with largestOnly any output is an error, otherwise
    // only 1 or 5 pass. This also bounds the later indexing of the five-entry name and pointer
    // arrays.
    if (largestOnly ? count != 0 : count != 1 && count != 5) {
        throw std::invalid_argument(std::string(function) +
                                    (largestOnly ? ": outputs must be empty with largest_only, got "
                                                 : ": outputs must be 1 array (the response) or 5 "
                                                   "(with sigma and the direction), got ") +
                                    std::to_string(count));
    }
}

void requireApart(const char *function, const py::buffer_info &a, const py::buffer_info &b,
                  const char *what) {
    // Passes the full element count of each view, not the voxel count, so surplus floats beyond
    // those the kernel needs are compared as well.
    if (floatsOverlap(a.ptr, static_cast<std::size_t>(a.size), b.ptr, static_cast<std::size_t>(b.size))) {
        throw std::invalid_argument(std::string(function) + ": " + what + " share memory");
    }
}

}  // namespace

// Serves two sources. Normally the source is a raw block to be smoothed with three weight arrays;
// with fromKept it is a box that an earlier tile smoothed, and offset and weights are ignored.
// Either way call.output holds the extents of the result, and all outputs are checked against
// them.
CheckedTileCall checkTileCall(const char *function, const InputArray &source,
                              const std::array<std::size_t, 3> &offset,
                              const std::vector<InputArray> &weights,
                              const std::array<double, 6> &divisors,
                              const std::vector<OutputArray> &outputs, const std::string &measure,
                              bool blackRidges, const std::array<double, 3> &parameters,
                              float scale, float sigma, bool first, bool largestOnly,
                              const OutputArray *keep, bool fromKept, const std::string &solver) {
    const bool eigen = measure.empty();
    if (solver != "fast" && solver != "exact") {
        throw std::invalid_argument(std::string(function) + ": solver must be 'fast' or 'exact', got '" +
                                    solver + "'");
    }
    const bool exact = solver == "exact";
    // The exact solver combines with plain eigen-results or with frangi; sato and jerman are
    // refused even though they are valid measures for the fast solver.
    if (exact && !eigen && measure != "frangi") {
        throw std::invalid_argument(std::string(function) + ": solver 'exact' takes measure 'frangi' "
                                    "or none, got '" + measure + "'");
    }
    RidgeMeasure kind{};
    // Each branch limits the outputs to at most twelve, which the fixed-size written array below
    // relies on.
    if (eigen) {
        eigenOutputCount(function, outputs.size());
    } else {
        kind = ridgeMeasure(function, measure, blackRidges, parameters);
        ridgeOutputCount(function, outputs.size(), largestOnly);
    }
    if (!fromKept && weights.size() != 3) {
        throw std::invalid_argument(std::string(function) +
                                    ": weights must be 3 arrays (z, y, x), got " +
                                    std::to_string(weights.size()));
    }
    const VolumeShape block = volumeExtents(source, argumentName(function, "source", 1));
    requireLinearFloats(source, argumentName(function, "source", 1), block.count());
    CheckedTileCall checked;
    HessianTileCall &call = checked.call;
    call.source = nullptr;
    call.block = block;
    // Axes run z, y, x. Exactly one of the two loops below runs, chosen by fromKept in its
    // condition, and it fills output.
    std::size_t extents[3] = {block.nz, block.ny, block.nx}, output[3];
    for (int axis = 0; fromKept && axis < 3; ++axis) {
        call.offset[axis] = 0;
        call.radius[axis] = 0;
        // A kept box has one extra voxel on each side, so an extent of 30 gives 28 outputs. An
        // extent of 2 or less would leave none, and the unsigned subtraction could wrap.
        if (extents[axis] <= 2) {
            throw std::invalid_argument(std::string(function) +
                                        ": the smoothed box must be at least 3 voxels along each axis");
        }
        output[axis] = extents[axis] - 2;
    }
    for (int axis = 0; !fromKept && axis < 3; ++axis) {
        const std::size_t taps = static_cast<std::size_t>(weights[axis].size());
        // An odd count gives the weights a centre, and the parity test also rejects an empty
        // array, whose count of 0 is even.
        if (weights[axis].ndim() != 1 || taps % 2 == 0) {
            throw std::invalid_argument(std::string(function) +
                                        ": weights must be 1-D with an odd count each");
        }
        // A one-dimensional array can still be strided, as a slice with step 2 is; the kernel gets
        // a bare pointer, so the weights must be contiguous.
        requireLinearFloats(weights[axis], argumentName(function, "weights", 3), taps);
        call.offset[axis] = offset[axis];
        call.radius[axis] = taps / 2;
        // Voxels lost along this axis, both sides together: the offset, the weights' radius, and
        // one more for the differences. With offset 2 and 7 weights the radius is 3, so reach is 4
        // + 8 = 12 and an extent of 40 leaves 28 outputs.
        const std::size_t reach = 2 * offset[axis] + 2 * (call.radius[axis] + 1);
        if (extents[axis] <= reach) {
            throw std::invalid_argument(std::string(function) +
                                        ": the block is too small for the offset and the weights");
        }
        output[axis] = extents[axis] - reach;
    }
    call.output = VolumeShape{output[0], output[1], output[2]};
    const std::size_t nPoints = call.output.count();
    // The six divisors split into hzz, hyy, hxx for second and hyz, hxz, hxy for mixed. They are
    // narrowed to float here, before the kernel gets them.
    for (int k = 0; k < 3; ++k) {
        call.second[k] = static_cast<float>(divisors[k]);
        call.mixed[k] = static_cast<float>(divisors[3 + k]);
    }
    std::vector<py::array_t<float>> checkedOutputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        checkedOutputs.push_back(outputArray(outputs[o], argumentName(function, "outputs", 5), nPoints));
    }
    // The kept box: output + 2 along each axis, read or written as floats.
    const std::size_t keptFloats = (output[0] + 2) * (output[1] + 2) * (output[2] + 2);
    py::array_t<float> keptArray;
    // The box is optional, so keep may be null. For 28 x 28 x 28 outputs it must hold 30 x 30 x 30
    // = 27000 floats.
    if (keep) keptArray = outputArray(*keep, argumentName(function, "keep", 13), keptFloats);
    checked.target = kernelTarget();
    checked.sourceBuf = source.request();
    // From a kept box the weights vector may have any length, even zero, so this count keeps every
    // later loop from indexing it.
    const std::size_t weightCount = fromKept ? 0 : 3;
    for (std::size_t axis = 0; axis < weightCount; ++axis) checked.weightBufs[axis] = weights[axis].request();
    if (keep) {
        checked.keptBuf = keptArray.request(true);
        // A kept box that shared memory with an input could overwrite values the kernel has yet to
        // read.
        requireApart(function, checked.keptBuf, checked.sourceBuf, "keep and source");
        for (std::size_t axis = 0; axis < weightCount; ++axis) {
            requireApart(function, checked.keptBuf, checked.weightBufs[axis], "keep and weights");
        }
    }
    for (auto &o : checkedOutputs) checked.outputBufs.push_back(o.request(true));
    for (std::size_t o = 0; o < checked.outputBufs.size(); ++o) {
        requireApart(function, checked.outputBufs[o], checked.sourceBuf, "outputs and source");
        for (std::size_t axis = 0; axis < weightCount; ++axis) {
            requireApart(function, checked.outputBufs[o], checked.weightBufs[axis], "outputs and weights");
        }
        if (keep) requireApart(function, checked.outputBufs[o], checked.keptBuf, "outputs and keep");
        // Comparing with earlier outputs only tests each pair once and never an output against
        // itself: 5 outputs give 10 comparisons.
        for (std::size_t p = 0; p < o; ++p) requireApart(function, checked.outputBufs[o], checked.outputBufs[p], "outputs");
    }
    call.source = readPointer(checked.sourceBuf);
    for (std::size_t axis = 0; axis < weightCount; ++axis) call.weights[axis] = readPointer(checked.weightBufs[axis]);
    for (std::size_t axis = weightCount; axis < 3; ++axis) call.weights[axis] = nullptr;
    // The kept box's floats are addressed as float: it must be aligned as one
    // (NumPy's own float32 arrays are). From a kept box, the source is that box,
    // only read.
    void *const kept = fromKept ? checked.sourceBuf.ptr : keep ? checked.keptBuf.ptr : nullptr;
    // Null means no box is involved and skips the test. When fromKept is set, the source is the
    // box tested, even if keep was also given.
    if (kept && reinterpret_cast<std::uintptr_t>(kept) % alignof(float) != 0) {
        throw std::invalid_argument(std::string(function) + ": the smoothed box must be aligned as float32");
    }
    // With fromKept this points into the source, which was never checked for writability, so
    // kernels must only read through it in that mode.
    call.kept = static_cast<float *>(kept);
    call.fromKept = fromKept;
    // Starts as all nulls, so outputs the caller left out reach the kernel as null pointers.
    UnalignedFloat *written[12] = {};
    for (std::size_t o = 0; o < checked.outputBufs.size(); ++o) written[o] = writePointer(checked.outputBufs[o]);
    call.eigen = eigen;
    call.exact = exact;
    call.largestOnly = largestOnly;
    call.vectors = outputs.size() == 12;
    call.values = HessianCall{};
    // The output pointers go either here or into call.ridge below, depending on eigen; in ridge
    // mode these twelve are all null.
    for (int o = 0; o < 12; ++o) call.values.val[o] = eigen ? written[o] : nullptr;
    call.ridge = RidgeCall{};
    call.ridge.scale = scale;
    call.ridge.sigma = sigma;
    call.ridge.first = first;
    call.ridge.measure = kind;
    if (!eigen) {
        // With one output only best is set, and bestSigma and direction are null. With largestOnly
        // there are no outputs, so all five are null.
        call.ridge.best = written[0];
        call.ridge.bestSigma = written[1];
        for (int axis = 0; axis < 3; ++axis) call.ridge.direction[axis] = written[2 + axis];
    }
    return checked;
}

CheckedRidgeCall checkRidgeCall(const char *function, const std::vector<InputArray> &reads,
                                const std::vector<OutputArray> &outputs, const std::string &measure,
                                bool blackRidges, const std::array<double, 3> &parameters,
                                float scale, float sigma, bool first, bool largestOnly) {
    // Checks the measure's name and the list lengths before looking at any array, so those errors
    // are reported first.
    const RidgeMeasure kind = ridgeMeasure(function, measure, blackRidges, parameters);
    if (reads.size() != 6) {
        throw std::invalid_argument(std::string(function) +
                                    ": fields must be 6 arrays (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                                    std::to_string(reads.size()));
    }
    // largestOnly is used for this count and is not stored in the call; afterwards it shows only
    // as null output pointers, so the caller must act on it itself.
    ridgeOutputCount(function, outputs.size(), largestOnly);
    const std::size_t nPoints =
        volumeExtents(reads[0], argumentName(function, readNames[0], 1)).count();
    for (std::size_t a = 0; a < reads.size(); ++a) {
        requireLinearFloats(reads[a], argumentName(function, readNames[a], 1), nPoints);
    }
    const char *const names[5] = {"response", "sigma", "dz", "dy", "dx"};
    std::vector<py::array_t<float>> checkedOutputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        checkedOutputs.push_back(outputArray(outputs[o], argumentName(function, names[o], 2), nPoints));
    }
    CheckedRidgeCall checked;
    checked.target = kernelTarget();
    for (std::size_t a = 0; a < reads.size(); ++a) checked.readBufs[a] = reads[a].request();
    for (auto &output : checkedOutputs) checked.outputBufs.push_back(output.request(true));
    RidgeCall &call = checked.call;
    for (std::size_t a = 0; a < 6; ++a) call.fields[a] = readPointer(checked.readBufs[a]);
    call.nPoints = nPoints;
    call.scale = scale;
    call.sigma = sigma;
    call.first = first;
    call.measure = kind;
    // Five slots in the order response, sigma, dz, dy, dx. Those without an array stay null, as
    // when only the response is requested.
    UnalignedFloat *written[5] = {};
    for (std::size_t o = 0; o < checked.outputBufs.size(); ++o) written[o] = writePointer(checked.outputBufs[o]);
    call.best = written[0];
    call.bestSigma = written[1];
    for (int axis = 0; axis < 3; ++axis) call.direction[axis] = written[2 + axis];
    return checked;
}
