// The sequential moving filters. Every product, sum and quotient is one
// float32 operation, summed in window order from +0.0; build with
// -ffp-contract=off so that no multiply and add are fused.
#include "movingKernels.hpp"

namespace {

// Interior bounds along one axis. A volume shorter than half the element
// has an empty interior, like any volume shorter than the element.
struct AxisRange {
    std::size_t min, max;
};

AxisRange interior(std::size_t volumeExtent, std::size_t elementExtent) {
    const std::size_t half = elementExtent / 2;
    return {half, volumeExtent >= half ? volumeExtent - half : 0};
}

float elementSum(const UnalignedFloat *stEl, VolumeShape element) {
    float stEl_sum = 0.0f;
    const std::size_t count = element.count();
    for (std::size_t idSt = 0; idSt < count; ++idSt) {
        stEl_sum += stEl[idSt];
    }
    return stEl_sum;
}

// Visits every interior voxel in storage order and hands its output index and
// the input index of its window's first weight to voxel(); the window itself
// is walked by the caller in window order.
template <typename VoxelFunction>
void forEachInteriorVoxel(VolumeShape volume, VolumeShape element, VoxelFunction voxel) {
    const AxisRange zRange = interior(volume.nz, element.nz);
    const AxisRange yRange = interior(volume.ny, element.ny);
    const AxisRange xRange = interior(volume.nx, element.nx);
    const std::size_t planeSize = volume.ny * volume.nx;
    for (std::size_t z = zRange.min; z < zRange.max; ++z) {
        for (std::size_t y = yRange.min; y < yRange.max; ++y) {
            for (std::size_t x = xRange.min; x < xRange.max; ++x) {
                const std::size_t idImOu = z * planeSize + y * volume.nx + x;
                const std::size_t idFirst = (z - element.nz / 2) * planeSize +
                                            (y - element.ny / 2) * volume.nx + (x - element.nx / 2);
                voxel(idImOu, idFirst);
            }
        }
    }
}

}  // namespace

void averageReference(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                      const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element) {
    const float stEl_sum = elementSum(stEl, element);
    const std::size_t planeSize = volume.ny * volume.nx;
    forEachInteriorVoxel(volume, element, [&](std::size_t idImOu, std::size_t idFirst) {
        float im_sum = 0.0f;
        std::size_t idSt = 0;
        for (std::size_t k = 0; k < element.nz; ++k) {
            for (std::size_t j = 0; j < element.ny; ++j) {
                const UnalignedFloat *row = imIn + idFirst + k * planeSize + j * volume.nx;
                for (std::size_t i = 0; i < element.nx; ++i) {
                    im_sum += row[i] * stEl[idSt];
                    ++idSt;
                }
            }
        }
        imOu[idImOu] = im_sum / stEl_sum;
    });
}

void varianceReference(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                       const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element) {
    const float stEl_sum = elementSum(stEl, element);
    const std::size_t planeSize = volume.ny * volume.nx;
    forEachInteriorVoxel(volume, element, [&](std::size_t idImOu, std::size_t idFirst) {
        float im_sum = 0.0f;
        float im_sum2 = 0.0f;
        std::size_t idSt = 0;
        for (std::size_t k = 0; k < element.nz; ++k) {
            for (std::size_t j = 0; j < element.ny; ++j) {
                const UnalignedFloat *row = imIn + idFirst + k * planeSize + j * volume.nx;
                for (std::size_t i = 0; i < element.nx; ++i) {
                    const float c = row[i] * stEl[idSt];
                    im_sum += c;
                    im_sum2 += c * c;
                    ++idSt;
                }
            }
        }
        const float p = im_sum * im_sum;
        const float q = p / stEl_sum;
        const float d = im_sum2 - q;
        imOu[idImOu] = d / stEl_sum;
    });
}
