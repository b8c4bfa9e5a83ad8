// Moving weighted mean and variance over raw float32 volumes. No Python here:
// these take data pointers and extents and can be called and tested on their own.
#pragma once

#include <cstddef>

#include "unalignedFloat.hpp"
#include "volumeShape.hpp"

// Plain sequential loops: they define every result bit for bit. Each writes the
// interior region of imOu (the voxels around which the whole element fits) and
// leaves every other voxel alone. The element extents must be odd.
// They reach every element through UnalignedFloat, so they also serve arrays
// at any byte offset.
void averageReference(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                      const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element);
void varianceReference(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                       const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element);

// The same two filters vectorised for one instruction set each, with the same bits
// as the loops above. Call one only where the CPU has its instruction set, and
// only with float-aligned arrays and an output that overlaps neither the input
// nor the element: other calls must take the loops above.
void averageSse2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element);
void varianceSse2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element);
void averageAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                 VolumeShape element);
void varianceAvx2(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                  VolumeShape element);
void averageAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                   VolumeShape element);
void varianceAvx512(const float *imIn, float *imOu, const float *stEl, VolumeShape volume,
                    VolumeShape element);
