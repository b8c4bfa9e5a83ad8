// The kernels of one target: CMake compiles this file once per row of
// kernelTargets.def (on x86-64 the sse2 build also serves portable:
// targetKernels.hpp's builtAs), defining VOLUMEOPS_TARGET_SELF as the row's
// name and adding its instruction-set flag (and nothing else) to this file alone. All
// the loops come from headers with internal linkage, so each build keeps its
// own copy for its own instruction set.
#include "boxVariance.hpp"
#include "fastEigen.hpp"
#include "movingSimd.hpp"
#include "ridgeMeasures.hpp"
#include "exactFrangi.hpp"
#include "hessianTile.hpp"
#include "multiplyAddLoop.hpp"
#include "targetKernels.hpp"

// The vectorised hessian repeats Eigen 3.4.0's solver in double vectors of
// AVX2 or AVX-512F (CMake defines VOLUMEOPS_HESSIAN_LANES only with that Eigen).
#if defined(VOLUMEOPS_HESSIAN_LANES) && defined(__AVX2__)
#include "hessianSimd.hpp"
#define VOLUMEOPS_HAS_HESSIAN_LANES 1
#else
#define VOLUMEOPS_HAS_HESSIAN_LANES 0
#endif

#ifndef VOLUMEOPS_TARGET_SELF
#error "build this file through CMake, which defines VOLUMEOPS_TARGET_SELF per target"
#endif

namespace {

constexpr KernelTargetRow row = kernelTargetRow(KernelTarget::VOLUMEOPS_TARGET_SELF);
constexpr bool vectorised = row.floatLanes > 1;

// The block sizes fill the target's vector registers with sums and shared
// loads; variance's two sums need twice the registers of the mean's one.
void average(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
             VolumeShape element) {
    if constexpr (vectorised) {
        movingFilter<AverageSums, row.floatLanes, row.meanVectors, row.meanRows>(
            imIn, imOu, stEl, volume, element);
    }
}

void variance(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
              VolumeShape element) {
    if constexpr (vectorised) {
        movingFilter<VarianceSums, row.floatLanes, row.varianceVectors, row.varianceRows>(
            imIn, imOu, stEl, volume, element);
    }
}

// One voxel per lane, in native vectors of doubles (half the float lanes),
// several side by side (fastEigen.hpp).
constexpr int doubleLanes = row.floatLanes > 1 ? row.floatLanes / 2 : 1;

// Its sums are doubles, twice the registers of the float32 variance's; a box
// element takes the separable sums (boxVariance.hpp).
void centredVariance(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                     VolumeShape element) {
    if constexpr (vectorised) {
        if (uniformBox(reinterpret_cast<const UnalignedFloat *>(stEl), element)) {
            boxCentredVariance<doubleLanes>(imIn, imOu, volume, element);
            return;
        }
        movingFilter<CentredVarianceSums, row.floatLanes, row.centredVectors, row.centredRows>(
            imIn, imOu, stEl, volume, element);
    }
}

#if VOLUMEOPS_HAS_HESSIAN_LANES
#if defined(__AVX512F__)
using HessianIsa = Avx512Lanes;
#else
using HessianIsa = Avx2Lanes;
#endif
static_assert(row.hessianParts > 0, "a target built with AVX2 names its hessian parts");
void hessian(const HessianCall &call) { hessianLanes<HessianIsa, row.hessianParts>(call); }
#endif

void fastEigen(const HessianCall &call, bool vectors) {
    if (vectors) {
        fastEigenLanes<doubleLanes, row.eigenParts, true>(call);
    } else {
        fastEigenLanes<doubleLanes, row.valueParts, false>(call);
    }
}

double ridge(const RidgeCall &call, bool largestOnly) {
    if (call.bestSigma) return ridgeLanes<doubleLanes, row.eigenParts, true>(call, largestOnly);
    return ridgeLanes<doubleLanes, row.valueParts, false>(call, largestOnly);
}

// The module's eigen-solver on arrays that are aligned and apart: this
// target's loops for it, or the sequential ones.
void exactEigen(const HessianCall &call) {
#if VOLUMEOPS_HAS_HESSIAN_LANES
    hessian(call);
#else
    hessianSequential(call);
#endif
}

// The smoothing at the target's float width, the rows at its double width.
double hessianTile(const HessianTileCall &call) {
    return hessianTileLanes<row.floatLanes, doubleLanes, row.eigenParts, row.valueParts>(
        call, exactEigen);
}

double peak(double seconds) { return multiplyAddLoop<row.floatLanes, row.peakChains>(seconds); }

const TargetKernels kernels = {
    vectorised ? average : nullptr,
    vectorised ? variance : nullptr,
    vectorised ? centredVariance : nullptr,
#if VOLUMEOPS_HAS_HESSIAN_LANES
    hessian,
#else
    nullptr,
#endif
    fastEigen,
    ridge,
    hessianTile,
    peak,
};

}  // namespace

template <>
const TargetKernels &kernelsOf<KernelTarget::VOLUMEOPS_TARGET_SELF>() {
    return kernels;
}
