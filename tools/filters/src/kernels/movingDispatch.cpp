// The choice of moving-filter loops for one call.
#include "kernelPaths.hpp"
#include "memoryRanges.hpp"
#include "movingKernels.hpp"
#include "targetKernels.hpp"

void runMovingFilter(MovingOperation operation, const MovingCall &call, KernelTarget target) {
    const bool average = operation == MovingOperation::average;
    const KernelOperation counted = average ? KernelOperation::average : KernelOperation::variance;
    const std::size_t volumeCount = call.volume.count();
    const bool shared = floatsOverlap(call.imOu, volumeCount, call.imIn, volumeCount) ||
                        floatsOverlap(call.imOu, volumeCount, call.stEl, call.element.count());
    const bool aligned =
        floatAligned(call.imIn) && floatAligned(call.imOu) && floatAligned(call.stEl);
    const TargetKernels &kernels = targetKernels(target);
    const TargetKernels::MovingLoops loops =
        shared || !aligned ? nullptr : average ? kernels.average : kernels.variance;
    if (loops) {
        countKernelPath(counted, target);
        loops(reinterpret_cast<const float *>(call.imIn), reinterpret_cast<float *>(call.imOu),
              reinterpret_cast<const float *>(call.stEl), call.volume, call.element);
    } else {
        countKernelPath(counted, KernelTarget::sequential);
        (average ? averageSequential : varianceSequential)(call.imIn, call.imOu, call.stEl,
                                                            call.volume, call.element);
    }
}
