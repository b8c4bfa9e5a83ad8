// The moving filters for AVX-512F: vectors of 16 voxels, in blocks of neighbouring
// rows so that each input vector loaded serves every row of the block whose window
// covers it: the mean takes 4 vectors along x in 5 rows, the variance, whose two
// sums need more registers, 4 vectors in 3 rows (see movingSimd.hpp).
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"
#include "multiplyAddLoop.hpp"

void averageAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                   VolumeShape element) {
    movingFilter<AverageSums, 16, 4, 5>(imIn, imOu, stEl, volume, element);
}

void varianceAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                    VolumeShape element) {
    movingFilter<VarianceSums, 16, 4, 3>(imIn, imOu, stEl, volume, element);
}

// The multiply+add peak at this file's vector width (multiplyAddPeak.hpp).
double multiplyAddPeakAvx512(double seconds) { return multiplyAddLoop<16, 14>(seconds); }
