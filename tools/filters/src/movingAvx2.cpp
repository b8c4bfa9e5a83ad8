// The moving filters for AVX2: vectors of 8 voxels, 4 vectors at a time.
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"

void averageAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element) {
    movingFilter<AverageSums, 8, 4>(imIn, imOu, stEl, volume, element);
}

void varianceAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    movingFilter<VarianceSums, 8, 4>(imIn, imOu, stEl, volume, element);
}
