// The kernels built for one target each: targetKernels.cpp is compiled once per
// row of kernelTargets.def, with that row's instruction-set flag, and gives
// the table below. Dispatch looks a call's target up here.
#pragma once

#include "hessianKernels.hpp"
#include "kernelTarget.hpp"
#include "movingKernels.hpp"
#include "ridgeKernels.hpp"

struct TargetKernels {
    // The moving filters' vectorised loops (movingKernels.hpp's contract);
    // null for the sequential target, whose calls take the sequential loops.
    using MovingLoops = void (*)(const float *imIn, float *imOu, const float *stEl,
                                 VolumeShape volume, VolumeShape element);
    MovingLoops average, variance, centredVariance;
    // The vectorised repeat of the sequential solver (hessianKernels.hpp's
    // contract); null where the target has none.
    void (*hessian)(const HessianCall &call);
    // The fast eigen-solver (hessianKernels.hpp's runFastEigen): every target
    // has it; the sequential target's, one voxel at a time, serves any call.
    void (*fastEigen)(const HessianCall &call, bool vectors);
    // One scale of a ridge measure (ridgeKernels.hpp's runRidge): every target.
    double (*ridge)(const RidgeCall &call, bool largestOnly);
    // The fused Hessian tile with its row kernel (ridgeKernels.hpp's
    // runHessianTile): every target.
    double (*hessianTile)(const HessianTileCall &call);
    // multiplyAddPeak.hpp, at the target's vector width.
    double (*multiplyAddPeak)(double seconds);
};

// One definition per built target, in its own file.
template <KernelTarget target>
const TargetKernels &kernelsOf();
#define VOLUMEOPS_TARGET(name, where, ...) \
    VOLUMEOPS_BUILT_ON_##where(template <> const TargetKernels &kernelsOf<KernelTarget::name>();)
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET

// Each row's compiler flag and numbers as kernelTargets.def writes them.
constexpr const char *kernelTargetBuilds[] = {
#define VOLUMEOPS_TARGET(name, where, feature, ...) #__VA_ARGS__,
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET
};

// Whether two targets' rows build the same loops: the same flag and numbers.
constexpr bool sameBuild(KernelTarget a, KernelTarget b) {
    const char *x = kernelTargetBuilds[static_cast<int>(a)];
    const char *y = kernelTargetBuilds[static_cast<int>(b)];
    for (; *x && *x == *y; ++x, ++y) {
    }
    return *x == *y;
}

// The build that serves a target. On x86-64 the portable target's generic
// vectors of 4 floats compile, with no flag, to the very SSE2 code of the sse2
// row: one build serves both names (CMake builds no portable file there).
constexpr KernelTarget builtAs(KernelTarget target) {
#if VOLUMEOPS_X86_64
    if (target == KernelTarget::portable) return KernelTarget::sse2;
#endif
    return target;
}
#if VOLUMEOPS_X86_64
static_assert(sameBuild(KernelTarget::portable, KernelTarget::sse2),
              "portable is built as sse2 on x86-64: their rows must be equal");
#endif

// The table of a target this build has.
inline const TargetKernels &targetKernels(KernelTarget target) {
    switch (target) {
#define VOLUMEOPS_TARGET(name, where, ...) \
    VOLUMEOPS_BUILT_ON_##where(case KernelTarget::name: return kernelsOf<builtAs(KernelTarget::name)>();)
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET
        default:
            return kernelsOf<KernelTarget::sequential>();
    }
}
