// The moving filters in the compiler's generic vectors of 4 floats, for every
// CPU: NEON on aarch64, SSE2 on x86-64, whatever the target has elsewhere. The
// same widths and groups as the x86-64 baseline file, built with no flags of its own.
#include "movingSimd.hpp"

void averagePortable(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                     VolumeShape element) {
    movingFilter<AverageSums, 4, 8, 1>(imIn, imOu, stEl, volume, element);
}

void variancePortable(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                      VolumeShape element) {
    movingFilter<VarianceSums, 4, 6, 1>(imIn, imOu, stEl, volume, element);
}
