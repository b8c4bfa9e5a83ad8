// How many calls each kernel path has run in this process, so that tests can
// show which loops a plain call took: equal bits alone would hide a dispatch
// that always falls back to the sequential loops.
#pragma once

#include <cstddef>

enum class KernelPath {
    averageSequential,
    averagePortable,
    averageSse2,
    averageAvx2,
    averageAvx512,
    varianceSequential,
    variancePortable,
    varianceSse2,
    varianceAvx2,
    varianceAvx512,
    hessianSequential,
    hessianAvx2,
    hessianAvx512,
    count
};

// Safe from any thread.
void countKernelPath(KernelPath path);
unsigned long long kernelPathCalls(KernelPath path);
// "average.sequential", "hessian.avx512", ...
const char *kernelPathName(KernelPath path);
