// Argument checks and buffer views for every operation.
#include "checkedCalls.hpp"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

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

const UnalignedFloat *readPointer(const py::buffer_info &view) {
    return static_cast<const UnalignedFloat *>(view.ptr);
}

UnalignedFloat *writePointer(const py::buffer_info &view) {
    return static_cast<UnalignedFloat *>(view.ptr);
}

const char *const readNames[6] = {"hzz", "hyz", "hyy", "hxz", "hxy", "hxx"};
const int readPositions[6] = {1, 4, 5, 7, 8, 9};
const char *const outputNames[12] = {"valA",  "valB",  "valC",  "valAz", "valAy", "valAx",
                                     "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"};

}  // namespace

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
    checked.call = {readPointer(checked.imInBuf), writePointer(checked.imOuBuf),
                    readPointer(checked.stElBuf), volume, element};
    return checked;
}

CheckedHessianCall checkHessianCall(const char *function,
                                    const std::array<const InputArray *, 6> &reads,
                                    const std::array<const OutputArray *, 12> &outputs) {
    const std::size_t nPoints =
        volumeExtents(*reads[0], argumentName(function, readNames[0], readPositions[0])).count();
    for (std::size_t a = 0; a < reads.size(); ++a) {
        requireLinearFloats(*reads[a], argumentName(function, readNames[a], readPositions[a]),
                            nPoints);
    }
    std::array<py::array_t<float>, 12> checkedOutputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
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
    call.hzz = readPointer(checked.readBufs[0]);
    call.hyz = readPointer(checked.readBufs[1]);
    call.hyy = readPointer(checked.readBufs[2]);
    call.hxz = readPointer(checked.readBufs[3]);
    call.hxy = readPointer(checked.readBufs[4]);
    call.hxx = readPointer(checked.readBufs[5]);
    for (std::size_t o = 0; o < outputs.size(); ++o) call.val[o] = writePointer(checked.outputBufs[o]);
    call.nPoints = nPoints;
    return checked;
}

CheckedFastEigenCall checkFastEigenCall(const char *function, const std::vector<InputArray> &reads,
                                        const std::vector<OutputArray> &outputs) {
    if (reads.size() != 6) {
        throw std::invalid_argument(std::string(function) +
                                    ": fields must be 6 arrays (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                                    std::to_string(reads.size()));
    }
    if (outputs.size() != 3 && outputs.size() != 12) {
        throw std::invalid_argument(std::string(function) +
                                    ": outputs must be 3 arrays (valA, valB, valC) or 12 (with the "
                                    "vectors), got " + std::to_string(outputs.size()));
    }
    const std::size_t nPoints =
        volumeExtents(reads[0], argumentName(function, readNames[0], 1)).count();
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
    call.hzz = readPointer(checked.readBufs[0]);
    call.hyz = readPointer(checked.readBufs[1]);
    call.hyy = readPointer(checked.readBufs[2]);
    call.hxz = readPointer(checked.readBufs[3]);
    call.hxy = readPointer(checked.readBufs[4]);
    call.hxx = readPointer(checked.readBufs[5]);
    for (std::size_t o = 0; o < 12; ++o) {
        call.val[o] = o < checked.outputBufs.size() ? writePointer(checked.outputBufs[o]) : nullptr;
    }
    call.nPoints = nPoints;
    return checked;
}

CheckedRidgeCall checkRidgeCall(const char *function, const std::vector<InputArray> &reads,
                                const std::vector<OutputArray> &outputs, const std::string &measure,
                                bool blackRidges, const std::array<double, 3> &parameters,
                                float scale, float sigma, bool first, bool largestOnly) {
    RidgeMeasure kind{RidgeMeasure::frangi, blackRidges, {parameters[0], parameters[1], parameters[2]}};
    if (measure == "sato") {
        kind.kind = RidgeMeasure::sato;
    } else if (measure == "jerman") {
        kind.kind = RidgeMeasure::jerman;
    } else if (measure != "frangi") {
        throw std::invalid_argument(std::string(function) + ": measure must be 'frangi', 'sato' or "
                                    "'jerman', got '" + measure + "'");
    }
    if (reads.size() != 6) {
        throw std::invalid_argument(std::string(function) +
                                    ": fields must be 6 arrays (hzz, hyz, hyy, hxz, hxy, hxx), got " +
                                    std::to_string(reads.size()));
    }
    if (largestOnly ? !outputs.empty() : outputs.size() != 1 && outputs.size() != 5) {
        throw std::invalid_argument(std::string(function) +
                                    (largestOnly ? ": outputs must be empty with largest_only, got "
                                                 : ": outputs must be 1 array (the response) or 5 "
                                                   "(with sigma and the direction), got ") +
                                    std::to_string(outputs.size()));
    }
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
    UnalignedFloat *written[5] = {};
    for (std::size_t o = 0; o < checked.outputBufs.size(); ++o) written[o] = writePointer(checked.outputBufs[o]);
    call.best = written[0];
    call.bestSigma = written[1];
    for (int axis = 0; axis < 3; ++axis) call.direction[axis] = written[2 + axis];
    return checked;
}
