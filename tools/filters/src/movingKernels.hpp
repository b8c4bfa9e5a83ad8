// Moving weighted mean and variance over raw float32 volumes. No Python here:
// these take data pointers and extents and can be called and tested on their own.
#pragma once

#include <cstddef>

#include "unalignedFloat.hpp"

struct VolumeShape {
    std::size_t nz, ny, nx;
};

// Plain sequential loops: they define every result bit for bit. Each writes the
// interior region of imOu (the voxels around which the whole element fits) and
// leaves every other voxel alone. The element extents must be odd.
void averageReference(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                      const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element);
void varianceReference(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                       const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element);
