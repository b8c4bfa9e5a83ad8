// Eigenvalues and unit eigenvectors of a field of symmetric 3x3 matrices, voxel
// by voxel, over raw float32 arrays. No Python here.
#pragma once

#include <cstddef>

#include "kernelTarget.hpp"
#include "unalignedFloat.hpp"

// One call's arrays: the six components that are read (the lower triangle,
// row by row), the twelve outputs in write order (valA, valB, valC, then the
// z, y and x components of the vectors of A, B and C), and the voxel count.
// Every array holds at least nPoints floats.
struct HessianCall {
    const UnalignedFloat *hzz, *hyz, *hyy, *hxz, *hxy, *hxx;
    UnalignedFloat *val[12];
    std::size_t nPoints;
};

// Runs the analysis with the fastest loops that give the sequential results for
// this call. Counts the path.
void runHessian(const HessianCall &call, KernelTarget target);

// The solver of the linear-algebra library, one voxel at a time: it defines
// every result bit for bit. Serves any call, aliased and unaligned arrays too:
// each voxel reads its six components before it writes its results.
void hessianSequential(const HessianCall &call);

// The same solver, lane by lane in double-precision vectors, with the sequential
// bits, is in targetKernels.hpp's table for AVX2 and AVX-512F: for calls whose
// outputs either are the very arrays of inputs or share no byte with them or
// with each other, and whose arrays are aligned to 4 bytes. Voxels with a
// non-finite component go through hessianSequential.

// The fast solver (fastEigen.hpp): eigenvalues within a few float32 roundings
// of the largest magnitude, and unit eigenvectors, with the same bits on every
// target, compiler and CPU, though not those of the exact solver. Writes
// valA, valB, valC and, with vectors, the nine components (call.val[3..11],
// unused otherwise). Voxels with a non-finite input take the exact solver.
// Serves any call, aliased and unaligned arrays too. Counts the path.
void runFastEigen(const HessianCall &call, bool vectors, KernelTarget target);
