// How many calls each kernel path has run in this process, so that tests can
// show which loops a plain call took: equal bits alone would hide a dispatch
// that always falls back to the sequential loops. A path is a kernel and the
// target whose loops ran it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kernelTarget.hpp"

enum class KernelOperation {
    average,
    variance,
    hessian,
    fastEigen,
    ridge,
    tile,
    centredVariance,
    count
};

// Safe from any thread.
void countKernelPath(KernelOperation operation, KernelTarget target);

struct KernelPathCount {
    std::string name;  // "average.sequential", "hessian.avx512", ...
    unsigned long long calls;
};

// Every path of the targets this build has.
std::vector<KernelPathCount> kernelPathCounts();
