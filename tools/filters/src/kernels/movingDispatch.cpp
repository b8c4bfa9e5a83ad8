// The choice of moving-filter loops for one call.
#include "kernelPaths.hpp"
#include "memoryRanges.hpp"
#include "movingKernels.hpp"
#include "targetKernels.hpp"

namespace {

using MovingSequential = void (*)(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                                  const UnalignedFloat *stEl, VolumeShape volume,
                                  VolumeShape element);

}  // namespace

void runMovingFilter(MovingOperation operation, const MovingCall &call, KernelTarget target) {
    const TargetKernels &kernels = targetKernels(target);
    // The three choices below change together, so the path counted, the vectorised loops and their
    // sequential fallback belong to the same operation; average is the starting case.
    KernelOperation counted = KernelOperation::average;
    TargetKernels::MovingLoops vectorised = kernels.average;
    MovingSequential sequential = averageSequential;
    if (operation == MovingOperation::variance) {
        counted = KernelOperation::variance;
        vectorised = kernels.variance;
        sequential = varianceSequential;
    } else if (operation == MovingOperation::centredVariance) {
        counted = KernelOperation::centredVariance;
        vectorised = kernels.centredVariance;
        sequential = centredVarianceSequential;
    }
    const std::size_t volumeCount = call.volume.count();
    // The whole volume extent of imOu is tested, though only interior voxels are written. For 120
    // voxels, an output starting 119 floats after imIn counts as shared, one starting 120 after
    // does not. The input and the element may overlap each other, since both are only read.
    const bool shared = floatsOverlap(call.imOu, volumeCount, call.imIn, volumeCount) ||
                        floatsOverlap(call.imOu, volumeCount, call.stEl, call.element.count());
    const bool aligned =
        floatAligned(call.imIn) && floatAligned(call.imOu) && floatAligned(call.stEl);
    // A null entry in the target's table also leads to the sequential loops.
    const TargetKernels::MovingLoops loops = shared || !aligned ? nullptr : vectorised;
    if (loops) {
        countKernelPath(counted, target);
        loops(reinterpret_cast<const float *>(call.imIn), reinterpret_cast<float *>(call.imOu),
              reinterpret_cast<const float *>(call.stEl), call.volume, call.element);
    } else {
        // Counted as sequential whatever target was requested, so the counts show the loops that
        // ran.
        countKernelPath(counted, KernelTarget::sequential);
        sequential(call.imIn, call.imOu, call.stEl, call.volume, call.element);
    }
}
