// hessian, one voxel at a time: the matrix is widened to double, decomposed by
// the library's iterative symmetric solver, and each result rounded to float.
#include <Eigen/Dense>

#include "hessianKernels.hpp"

void hessianSequential(const HessianCall &call) {
    for (std::size_t n = 0; n < call.nPoints; ++n) {
        // The solver reads only the lower triangle; the upper one is filled from it.
        Eigen::Matrix3d inertiaE;
        inertiaE << call.hzz[n], call.hyz[n], call.hxz[n],
                    call.hyz[n], call.hyy[n], call.hxy[n],
                    call.hxz[n], call.hxy[n], call.hxx[n];
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigenSolver(inertiaE);
        const Eigen::Vector3d &values = eigenSolver.eigenvalues();
        const Eigen::Matrix3d &vectors = eigenSolver.eigenvectors();
        // Write order: valA, valB, valC, then the vectors of A, B and C (z, y, x).
        call.val[0][n] = static_cast<float>(values(2));
        call.val[1][n] = static_cast<float>(values(1));
        call.val[2][n] = static_cast<float>(values(0));
        for (int pair = 0; pair < 3; ++pair) {
            const int column = 2 - pair;
            for (int row = 0; row < 3; ++row) {
                call.val[3 + 3 * pair + row][n] = static_cast<float>(vectors(row, column));
            }
        }
    }
}
