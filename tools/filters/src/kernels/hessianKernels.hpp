// The hessian kernels: eigenvalues and unit eigenvectors of a field of symmetric
// 3x3 matrices given by their lower triangle, no Python objects.
#pragma once

#include <cstddef>

#include "../kernelTarget.hpp"
#include "../unalignedFloat.hpp"

struct HessianCall {
    const UnalignedFloat *hzz, *hyz, *hyy, *hxz, *hxy, *hxx;
    UnalignedFloat *val[12];
    std::size_t nPoints;
};

void runHessian(const HessianCall &call, KernelTarget target);
void hessianSequential(const HessianCall &call);
void hessianAvx2(const HessianCall &call);
void hessianAvx512(const HessianCall &call);
