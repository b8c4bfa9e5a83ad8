// Ridge measures of a Hessian field at one scale, folded into the running
// maximum over scales, over raw float32 arrays. No Python here.
#pragma once

#include <cstddef>

#include "kernelTarget.hpp"
#include "unalignedFloat.hpp"

struct RidgeMeasure {
    enum Kind { frangi, sato, jerman } kind;
    bool blackRidges;  // dark ridges on a bright background (the sought t2, t3 > 0)
    // frangi: 2 alpha^2, 2 beta^2, 2 gamma^2; jerman: tau times the scale's
    // largest ridge-signed eigenvalue; sato: alpha, gamma12, gamma23.
    double p[3];
};

// One scale: the six Hessian fields (hzz, hyz, hyy, hxz, hxy, hxx) of nPoints
// voxels, multiplied by scale (sigma^2) before the analysis. The running
// outputs: best (the response), and with directions bestSigma and the unit
// direction (z, y, x); bestSigma is null without directions. A voxel takes this
// scale's response when first is set or when it is larger than best.
struct RidgeCall {
    const UnalignedFloat *fields[6];
    std::size_t nPoints;
    float scale, sigma;
    bool first;
    RidgeMeasure measure;
    UnalignedFloat *best, *bestSigma, *direction[3];
};

// With largestOnly: the largest over the finite voxels of the measure's
// per-scale global quantity (frangi: S^2 of the scaled eigenvalues; jerman:
// the ridge-signed eigenvalue of largest magnitude; -DBL_MAX when there is
// none), writing nothing. Otherwise folds the scale in and returns 0. The
// same bits on every target; arrays that overlap take the one-voxel loops.
// Counts the path.
double runRidge(const RidgeCall &call, bool largestOnly, KernelTarget target);
