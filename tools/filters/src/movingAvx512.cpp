// The moving filters for AVX-512F: vectors of 16 voxels. Elements of 5 rows or more
// take blocks of 4 vectors along x in 5 rows at once (3 rows for variance, whose two
// sums need more registers), so that each input vector loaded serves several rows;
// shorter elements gain nothing from that and take 8 vectors of one row.
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"

void averageAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                   VolumeShape element) {
    if (element.ny >= 5) {
        movingFilter<AverageSums, 16, 4, 5>(imIn, imOu, stEl, volume, element);
    } else {
        movingFilter<AverageSums, 16, 8, 1>(imIn, imOu, stEl, volume, element);
    }
}

void varianceAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                    VolumeShape element) {
    if (element.ny >= 5) {
        movingFilter<VarianceSums, 16, 4, 3>(imIn, imOu, stEl, volume, element);
    } else {
        movingFilter<VarianceSums, 16, 8, 1>(imIn, imOu, stEl, volume, element);
    }
}
