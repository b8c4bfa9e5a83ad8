// The moving filters for AVX-512F: vectors of 16 voxels, in blocks of neighbouring
// rows so that each input vector loaded serves every row of the block. The mean
// takes 4 vectors along x in 5 rows for elements of 5 rows or more, else 8 vectors
// in 2 rows; the variance, whose two sums need more registers, 4 vectors in 3 rows.
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"

void averageAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                   VolumeShape element) {
    if (element.ny >= 5) {
        movingFilter<AverageSums, 16, 4, 5>(imIn, imOu, stEl, volume, element);
    } else {
        movingFilter<AverageSums, 16, 8, 2>(imIn, imOu, stEl, volume, element);
    }
}

void varianceAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                    VolumeShape element) {
    movingFilter<VarianceSums, 16, 4, 3>(imIn, imOu, stEl, volume, element);
}
