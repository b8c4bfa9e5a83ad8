// The choice of moving-filter loops for one call.
#include "kernelPaths.hpp"
#include "memoryRanges.hpp"
#include "movingKernels.hpp"

namespace {

using VectorLoops = void (*)(const float *, float *, const float *, VolumeShape, VolumeShape);
using SequentialLoops = void (*)(const UnalignedFloat *, UnalignedFloat *, const UnalignedFloat *,
                                 VolumeShape, VolumeShape);

struct Loops {
    KernelPath path;
    VectorLoops run;
};

// One filter's loops: the sequential ones and one vectorised version per
// target, all giving the same bits.
// The x86-64 loops exist only in x86-64 builds.
struct MovingFilter {
    KernelPath sequentialPath;
    SequentialLoops sequential;
    Loops portable;
#if VOLUMEOPS_X86_64
    Loops sse2, avx2, avx512;
#endif
};

const MovingFilter averageFilter = {KernelPath::averageSequential,
                                    averageSequential,
                                    {KernelPath::averagePortable, averagePortable},
#if VOLUMEOPS_X86_64
                                    {KernelPath::averageSse2, averageSse2},
                                    {KernelPath::averageAvx2, averageAvx2},
                                    {KernelPath::averageAvx512, averageAvx512},
#endif
};
const MovingFilter varianceFilter = {KernelPath::varianceSequential,
                                     varianceSequential,
                                     {KernelPath::variancePortable, variancePortable},
#if VOLUMEOPS_X86_64
                                     {KernelPath::varianceSse2, varianceSse2},
                                     {KernelPath::varianceAvx2, varianceAvx2},
                                     {KernelPath::varianceAvx512, varianceAvx512},
#endif
};

const Loops *vectorLoops(const MovingFilter &filter, KernelTarget target) {
    switch (target) {
        case KernelTarget::portable:
            return &filter.portable;
#if VOLUMEOPS_X86_64
        case KernelTarget::sse2:
            return &filter.sse2;
        case KernelTarget::avx2:
            return &filter.avx2;
        case KernelTarget::avx512:
            return &filter.avx512;
#endif
        default:
            return nullptr;
    }
}

}  // namespace

void runMovingFilter(MovingOperation operation, const MovingCall &call, KernelTarget target) {
    const MovingFilter &filter =
        operation == MovingOperation::average ? averageFilter : varianceFilter;
    const std::size_t volumeCount = call.volume.count();
    const bool shared = floatsOverlap(call.imOu, volumeCount, call.imIn, volumeCount) ||
                        floatsOverlap(call.imOu, volumeCount, call.stEl, call.element.count());
    const bool aligned =
        floatAligned(call.imIn) && floatAligned(call.imOu) && floatAligned(call.stEl);
    const Loops *loops = shared || !aligned ? nullptr : vectorLoops(filter, target);
    if (loops) {
        countKernelPath(loops->path);
        loops->run(reinterpret_cast<const float *>(call.imIn), reinterpret_cast<float *>(call.imOu),
                   reinterpret_cast<const float *>(call.stEl), call.volume, call.element);
    } else {
        countKernelPath(filter.sequentialPath);
        filter.sequential(call.imIn, call.imOu, call.stEl, call.volume, call.element);
    }
}
