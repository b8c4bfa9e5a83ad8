// The choice of hessian loops for one call.
#include "hessianKernels.hpp"
#include "kernelPaths.hpp"
#include "memoryRanges.hpp"
#include "targetKernels.hpp"

namespace {

// The vectorised loops read a whole group of voxels before writing it: outputs
// may be the very arrays of inputs (each voxel then reads its own components
// before they are replaced), but must not overlap any other input or output
// partly, and every array must be aligned to 4 bytes.
bool vectorLoopsMayRun(const HessianCall &call, int outputs = 12) {
    const UnalignedFloat *const inputs[6] = {call.hzz, call.hyz, call.hyy,
                                             call.hxz, call.hxy, call.hxx};
    const std::size_t n = call.nPoints;
    for (const UnalignedFloat *input : inputs) {
        if (!floatAligned(input)) return false;
    }
    for (int o = 0; o < outputs; ++o) {
        const UnalignedFloat *output = call.val[o];
        if (!floatAligned(output)) return false;
        for (const UnalignedFloat *input : inputs) {
            if (output != input && floatsOverlap(output, n, input, n)) return false;
        }
        for (int p = 0; p < o; ++p) {
            if (output != call.val[p] && floatsOverlap(output, n, call.val[p], n)) return false;
        }
    }
    return true;
}

}  // namespace

void runHessian(const HessianCall &call, KernelTarget target) {
    const auto lanes = targetKernels(target).hessian;
    if (lanes && vectorLoopsMayRun(call)) {
        countKernelPath(KernelOperation::hessian, target);
        lanes(call);
        return;
    }
    countKernelPath(KernelOperation::hessian, KernelTarget::sequential);
    hessianSequential(call);
}

void runFastEigen(const HessianCall &call, bool vectors, KernelTarget target) {
    // One voxel at a time, every voxel reads its inputs before it writes: the
    // sequential target's loops serve calls whose arrays overlap partly.
    if (!vectorLoopsMayRun(call, vectors ? 12 : 3)) target = KernelTarget::sequential;
    countKernelPath(KernelOperation::fastEigen, target);
    targetKernels(target).fastEigen(call, vectors);
}
