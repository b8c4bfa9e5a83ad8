// The vectorised hessian for AVX-512F: 16 voxels per step, each value two 512-bit
// registers, which keeps more independent work in flight than one register.
// Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "hessianSimd.hpp"

void hessianAvx512(const HessianCall &call) { hessianLanes<Avx512Lanes, 2>(call); }
