// The choice of ridge loops for one call.
#include "kernelPaths.hpp"
#include "memoryRanges.hpp"
#include "ridgeKernels.hpp"
#include "targetKernels.hpp"

double runHessianTile(const HessianTileCall &call, KernelTarget target) {
    countKernelPath(KernelOperation::tile, target);
    return targetKernels(target).hessianTile(call);
}

double runRidge(const RidgeCall &call, bool largestOnly, KernelTarget target) {
    // A group of voxels reads its fields before it writes: outputs that overlap
    // a field or each other take the one-voxel loops, which keep voxel order.
    const std::size_t n = call.nPoints;
    const UnalignedFloat *outputs[5] = {call.best, call.bestSigma, call.direction[0],
                                        call.direction[1], call.direction[2]};
    for (int o = 0; o < 5 && !largestOnly; ++o) {
        if (!outputs[o]) continue;
        for (const UnalignedFloat *field : call.fields) {
            if (floatsOverlap(outputs[o], n, field, n)) target = KernelTarget::sequential;
        }
        for (int p = 0; p < o; ++p) {
            if (outputs[p] && floatsOverlap(outputs[o], n, outputs[p], n)) target = KernelTarget::sequential;
        }
    }
    countKernelPath(KernelOperation::ridge, target);
    return targetKernels(target).ridge(call, largestOnly);
}
