// hessian: eigenvalues and unit eigenvectors of a field of symmetric 3x3
// matrices, voxel by voxel, in double precision.
#include <Eigen/Dense>

#include <array>

#include "unalignedFloat.hpp"
#include "volumeOps.hpp"

namespace {

const char *const readNames[6] = {"hzz", "hyz", "hyy", "hxz", "hxy", "hxx"};
const int readPositions[6] = {1, 4, 5, 7, 8, 9};
const char *const outputNames[12] = {"valA",  "valB",  "valC",  "valAz", "valAy", "valAx",
                                     "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"};

}  // namespace

// hzy, hzx and hyx are accepted but never read: the solver uses only the
// lower triangle, so the upper one is filled from it.
void hessian(py::array_t<float, py::array::forcecast> hzzNumpy,
             py::array_t<float, py::array::forcecast> /*hzyNumpy*/,
             py::array_t<float, py::array::forcecast> /*hzxNumpy*/,
             py::array_t<float, py::array::forcecast> hyzNumpy,
             py::array_t<float, py::array::forcecast> hyyNumpy,
             py::array_t<float, py::array::forcecast> /*hyxNumpy*/,
             py::array_t<float, py::array::forcecast> hxzNumpy,
             py::array_t<float, py::array::forcecast> hxyNumpy,
             py::array_t<float, py::array::forcecast> hxxNumpy, OutputArray valANumpy,
             OutputArray valBNumpy, OutputArray valCNumpy, OutputArray valAzNumpy,
             OutputArray valAyNumpy, OutputArray valAxNumpy, OutputArray valBzNumpy,
             OutputArray valByNumpy, OutputArray valBxNumpy, OutputArray valCzNumpy,
             OutputArray valCyNumpy, OutputArray valCxNumpy) {
    const std::array<const py::array_t<float, py::array::forcecast> *, 6> readArrays = {
        &hzzNumpy, &hyzNumpy, &hyyNumpy, &hxzNumpy, &hxyNumpy, &hxxNumpy};
    const std::array<const OutputArray *, 12> outputArguments = {
        &valANumpy,  &valBNumpy,  &valCNumpy,  &valAzNumpy, &valAyNumpy, &valAxNumpy,
        &valBzNumpy, &valByNumpy, &valBxNumpy, &valCzNumpy, &valCyNumpy, &valCxNumpy};

    const std::size_t nPoints =
        volumeExtents(hzzNumpy, argumentName("hessian", readNames[0], readPositions[0])).count();
    for (std::size_t a = 0; a < readArrays.size(); ++a) {
        const std::string name = argumentName("hessian", readNames[a], readPositions[a]);
        requireLinearFloats(*readArrays[a], name, nPoints);
    }
    std::array<py::array_t<float>, 12> outputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        outputs[o] = outputArray(*outputArguments[o],
                                 argumentName("hessian", outputNames[o], static_cast<int>(o) + 10),
                                 nPoints);
    }

    std::array<py::buffer_info, 6> readBufs;
    std::array<py::buffer_info, 12> outputBufs;
    for (std::size_t a = 0; a < readBufs.size(); ++a) readBufs[a] = readArrays[a]->request();
    for (std::size_t o = 0; o < outputBufs.size(); ++o) outputBufs[o] = outputs[o].request(true);
    const UnalignedFloat *hzz = static_cast<const UnalignedFloat *>(readBufs[0].ptr);
    const UnalignedFloat *hyz = static_cast<const UnalignedFloat *>(readBufs[1].ptr);
    const UnalignedFloat *hyy = static_cast<const UnalignedFloat *>(readBufs[2].ptr);
    const UnalignedFloat *hxz = static_cast<const UnalignedFloat *>(readBufs[3].ptr);
    const UnalignedFloat *hxy = static_cast<const UnalignedFloat *>(readBufs[4].ptr);
    const UnalignedFloat *hxx = static_cast<const UnalignedFloat *>(readBufs[5].ptr);
    UnalignedFloat *val[12];
    for (std::size_t o = 0; o < outputBufs.size(); ++o) {
        val[o] = static_cast<UnalignedFloat *>(outputBufs[o].ptr);
    }

    for (std::size_t n = 0; n < nPoints; ++n) {
        Eigen::Matrix3d inertiaE;
        inertiaE << hzz[n], hyz[n], hxz[n],
                    hyz[n], hyy[n], hxy[n],
                    hxz[n], hxy[n], hxx[n];
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigenSolver(inertiaE);
        const Eigen::Vector3d &values = eigenSolver.eigenvalues();
        const Eigen::Matrix3d &vectors = eigenSolver.eigenvectors();
        // Write order: valA, valB, valC, then the vectors of A, B and C (z, y, x).
        val[0][n] = static_cast<float>(values(2));
        val[1][n] = static_cast<float>(values(1));
        val[2][n] = static_cast<float>(values(0));
        for (int pair = 0; pair < 3; ++pair) {
            const int column = 2 - pair;
            for (int row = 0; row < 3; ++row) {
                val[3 + 3 * pair + row][n] = static_cast<float>(vectors(row, column));
            }
        }
    }
}
