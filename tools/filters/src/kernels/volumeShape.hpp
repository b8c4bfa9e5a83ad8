// The first three extents (z, y, x) of an array read as a volume.
#pragma once

#include <cstddef>

struct VolumeShape {
    std::size_t nz, ny, nx;
    std::size_t count() const { return nz * ny * nx; }
};
