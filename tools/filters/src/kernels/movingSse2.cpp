// The moving filters for baseline x86-64 (SSE2): vectors of 4 voxels, in blocks of 3
// vectors along x by 3 rows (2 by 2 for variance, whose two sums need twice the
// registers), which fill the 16 vector registers with sums and shared loads.
// Built with the baseline flags only, so it runs on every x86-64 CPU.
#include "movingSimd.hpp"
#include "multiplyAddLoop.hpp"

void averageSse2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element) {
    movingFilter<AverageSums, 4, 3, 3>(imIn, imOu, stEl, volume, element);
}

void varianceSse2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element) {
    movingFilter<VarianceSums, 4, 2, 2>(imIn, imOu, stEl, volume, element);
}

// The multiply+add peak at this file's vector width (multiplyAddPeak.hpp).
double multiplyAddPeakSse2(double seconds) { return multiplyAddLoop<4, 7>(seconds); }
