// The vectorised hessian for AVX2: 16 voxels per step, each value four 256-bit
// registers, which measured faster here than two (more independent divisions in
// flight). Built with this file's own instruction-set flag (see CMakeLists.txt).
#include "hessianSimd.hpp"

void hessianAvx2(const HessianCall &call) { hessianLanes<Avx2Lanes, 4>(call); }
