// The moving filters in the compiler's generic vectors of 4 floats, for every
// CPU: NEON on aarch64, SSE2 on x86-64, whatever the target has elsewhere. The
// same widths and blocks as the x86-64 baseline file, built with no flags of its own.
#include "movingSimd.hpp"
#include "multiplyAddLoop.hpp"

void averagePortable(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                     VolumeShape element) {
    movingFilter<AverageSums, 4, 3, 3>(imIn, imOu, stEl, volume, element);
}

void variancePortable(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                      VolumeShape element) {
    movingFilter<VarianceSums, 4, 2, 2>(imIn, imOu, stEl, volume, element);
}

// The multiply+add peak at this file's vector width (multiplyAddPeak.hpp).
double multiplyAddPeakPortable(double seconds) { return multiplyAddLoop<4, 7>(seconds); }
