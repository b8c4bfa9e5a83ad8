// The vectorised hessian for AVX2: 8 voxels per step, each value two 256-bit
// registers. Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "hessianSimd.hpp"

void hessianAvx2(const HessianCall &call) { hessianLanes<Avx2Lanes, 2>(call); }
