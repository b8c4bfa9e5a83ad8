// The moving filters for baseline x86-64 (SSE2): vectors of 4 voxels, 8 of them at a time
// (6 for variance, whose two sums need twice the registers).
// Built with the baseline flags only, so it runs on every x86-64 CPU.
#include "movingSimd.hpp"

void averageSse2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element) {
    movingFilter<AverageSums, 4, 8, 1>(imIn, imOu, stEl, volume, element);
}

void varianceSse2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    movingFilter<VarianceSums, 4, 6, 1>(imIn, imOu, stEl, volume, element);
}
