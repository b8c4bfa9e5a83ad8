// The multiply+add peak for each target.
#include "multiplyAddLoop.hpp"

double multiplyAddPeakScalar(double seconds) { return multiplyAddLoop<1, 12>(seconds); }

double multiplyAddPeak(KernelTarget target, double seconds) {
    switch (target) {
        case KernelTarget::sse2:
            return multiplyAddPeakSse2(seconds);
        case KernelTarget::avx2:
            return multiplyAddPeakAvx2(seconds);
        case KernelTarget::avx512:
            return multiplyAddPeakAvx512(seconds);
        default:
            return multiplyAddPeakScalar(seconds);
    }
}
