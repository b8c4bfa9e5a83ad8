// The moving filters for AVX-512F: vectors of 16 voxels, 8 of them at a time.
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"

void averageAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                    VolumeShape element) {
    movingFilter<AverageSums, 16, 8>(imIn, imOu, stEl, volume, element);
}

void varianceAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                   VolumeShape element) {
    movingFilter<VarianceSums, 16, 8>(imIn, imOu, stEl, volume, element);
}
