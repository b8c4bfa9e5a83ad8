// The moving filters for AVX2: vectors of 8 voxels, in blocks of 3 vectors along x
// by 3 rows (2 by 2 for variance, whose two sums need twice the registers), which
// fill the 16 vector registers with sums and shared loads.
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "movingSimd.hpp"
#include "multiplyAddLoop.hpp"

void averageAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element) {
    movingFilter<AverageSums, 8, 3, 3>(imIn, imOu, stEl, volume, element);
}

void varianceAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    movingFilter<VarianceSums, 8, 2, 2>(imIn, imOu, stEl, volume, element);
}

// The multiply+add peak at this file's vector width (multiplyAddPeak.hpp).
double multiplyAddPeakAvx2(double seconds) { return multiplyAddLoop<8, 7>(seconds); }
