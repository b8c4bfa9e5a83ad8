// The moving filters for AVX-512F: vectors of 16 voxels, 4 of them along x in each
// of 4 rows at a time (2 rows for variance, whose two sums need twice the registers).
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"

void averageAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                   VolumeShape element) {
    movingFilter<AverageSums, 16, 4, 4>(imIn, imOu, stEl, volume, element);
}

void varianceAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                    VolumeShape element) {
    movingFilter<VarianceSums, 16, 4, 2>(imIn, imOu, stEl, volume, element);
}
