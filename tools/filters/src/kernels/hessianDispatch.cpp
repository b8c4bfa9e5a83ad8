// The choice of hessian loops for one call.
#include "hessianKernels.hpp"
#include "kernelPaths.hpp"

void runHessian(const HessianCall &call, KernelTarget /*target*/) {
    countKernelPath(KernelPath::hessianSequential);
    hessianSequential(call);
}
