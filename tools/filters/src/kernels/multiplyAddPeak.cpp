// The multiply+add peak for each target.
#include "multiplyAddLoop.hpp"

// Runs the timed loop at the target's vector width and returns its best multiply+add pairs per
// second; the scalar loop keeps 12 one-float chains.
double multiplyAddPeakScalar(double seconds) { return multiplyAddLoop<1, 12>(seconds); }

double multiplyAddPeak(KernelTarget target, double seconds) {
    switch (target) {
        case KernelTarget::portable:
            return multiplyAddPeakPortable(seconds);
#if VOLUMEOPS_X86_64
        case KernelTarget::sse2:
            return multiplyAddPeakSse2(seconds);
        case KernelTarget::avx2:
            return multiplyAddPeakAvx2(seconds);
        case KernelTarget::avx512:
            return multiplyAddPeakAvx512(seconds);
#endif
        // Targets with no case above, such as sequential, are timed one float at a time.
        default:
            return multiplyAddPeakScalar(seconds);
    }
}
