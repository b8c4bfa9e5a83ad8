// Ridge measures of a Hessian field at one scale, folded into the running
// maximum over scales, over raw float32 arrays. No Python here.
#pragma once

#include <cstddef>

#include "hessianKernels.hpp"
#include "kernelTarget.hpp"
#include "unalignedFloat.hpp"
#include "volumeShape.hpp"

struct RidgeMeasure {
    enum Kind { frangi, sato, jerman } kind;
    bool blackRidges;  // dark ridges on a bright background (the sought t2, t3 > 0)
    // frangi: 2 alpha^2, 2 beta^2, 2 gamma^2; jerman: tau times the scale's
    // largest ridge-signed eigenvalue, then (with directions) 1 where ties at
    // the ceiling of 1 go by the sigma^2-scaled l2 (voxels there hold a value
    // above 1 that grows with it) and 1 on the last scale, which brings them
    // back to 1; sato: alpha, gamma12, gamma23.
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
// per-scale global quantity (frangi: S^2, the scaled Hessian's squared
// Frobenius norm, which is the sum of its squared eigenvalues; jerman:
// the ridge-signed eigenvalue of largest magnitude; -DBL_MAX when there is
// none), writing nothing. Otherwise folds the scale in and returns 0. The
// same bits on every target; arrays that overlap take the one-voxel loops.
// Counts the path.
double runRidge(const RidgeCall &call, bool largestOnly, KernelTarget target);

// The Hessian of a Gaussian-smoothed block computed plane by plane, with no
// block-sized temporaries, and handed row by row to a ridge measure or to the
// fast eigen-solver. Its bits are those of the separate steps: three moving
// averages with the 1-D Gaussian weights (window order from +0.0, one division
// by the weight sum), then the float32 central differences
// ((f[+1] - f[0]) - (f[0] - f[-1])) / d^2 and
// ((f[+a+b] - f[+a-b]) - (f[-a+b] - f[-a-b])) / (4 da db), then the row kernel.
struct HessianTileCall {
    const UnalignedFloat *source;  // C-contiguous block
    VolumeShape block;             // its extents
    std::size_t offset[3];         // where this scale's box starts in the block
    std::size_t radius[3];         // the Gaussian's reach along z, y, x
    const UnalignedFloat *weights[3];  // 2 radius + 1 weights per axis
    // Divisors of hzz, hyy, hxx, then of hyz, hxz, hxy.
    float second[3], mixed[3];
    // The outputs' extents: the box less radius + 1 on each side.
    VolumeShape output;
    // ridge: measure, scale, sigma, first and the whole output arrays
    // (fields and nPoints unused); eigen: the whole outputs in val (3 or 12).
    bool eigen;
    // The row kernel: the fast solver (and the ridge measures in double), or
    // with exact the module's eigen-solver (hessian's bits), and then for
    // Frangi its float32 formulas (exactFrangi below).
    bool exact;
    RidgeCall ridge;
    bool largestOnly;
    HessianCall values;
    bool vectors;
    // Optional (else null): the smoothed box, output + 2 along each axis in C
    // order. The tile writes its smoothed values there as it makes them, or
    // with fromKept reads them there instead (source, offset, radius and
    // weights unused): a scale's two passes then smooth once.
    float *kept;
    bool fromKept;
};

// The ridge rows return the largest as runRidge does (largestOnly), else 0.
// Counts the path.
double runHessianTile(const HessianTileCall &call, KernelTarget target);
