// The moving filters for AVX2: vectors of 8 voxels, 8 of them at a time
// (6 for variance, whose two sums need twice the registers).
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"

void averageAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element) {
    movingFilter<AverageSums, 8, 8, 1>(imIn, imOu, stEl, volume, element);
}

void varianceAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    movingFilter<VarianceSums, 8, 6, 1>(imIn, imOu, stEl, volume, element);
}
