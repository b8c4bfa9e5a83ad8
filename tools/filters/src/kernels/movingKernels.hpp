// Moving weighted mean and variance over raw float32 volumes. No Python here:
// these take data pointers and extents and can be called and tested on their own.
#pragma once

#include <cstddef>

#include "kernelTarget.hpp"
#include "unalignedFloat.hpp"
#include "volumeShape.hpp"

// variance is the module's float32 formula; centredVariance is the companion's
// sum(w (v - m)^2) / sum(w) in double (movingSums.hpp's CentredVarianceSums).
enum class MovingOperation { average, variance, centredVariance };

// One call's arrays and extents. imOu is addressed with the volume's extents,
// whatever its own shape; only its interior voxels are written.
struct MovingCall {
    const UnalignedFloat *imIn;
    UnalignedFloat *imOu;
    const UnalignedFloat *stEl;
    VolumeShape volume, element;
};

// Runs the filter with the fastest loops that give the sequential results for
// this call: the vectorised ones for the target, unless the output shares memory
// with the input or the element (only the sequential loops then give the
// read-after-write results) or an array is not float-aligned. Counts the path.
void runMovingFilter(MovingOperation operation, const MovingCall &call, KernelTarget target);

// Plain sequential loops: they define every result bit for bit. Each writes the
// interior region of imOu (the voxels around which the whole element fits) and
// leaves every other voxel alone. The element extents must be odd.
// They reach every element through UnalignedFloat, so they also serve arrays
// at any byte offset.
void averageSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                      const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element);
void varianceSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                       const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element);
// Its weights must be finite and >= 0 with a positive sum (checked by the caller).
void centredVarianceSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                               const UnalignedFloat *stEl, VolumeShape volume,
                               VolumeShape element);

// The same filters vectorised for one instruction set each, with the same
// bits as the loops above, are in targetKernels.hpp's table. Call one only where
// the CPU has its instruction set, and only with float-aligned arrays and an
// output that overlaps neither the input nor the element: other calls must
// take the loops above.
