// The sequential moving filters: plain loops over the interior voxels in
// storage order, each window summed in window order. They define every
// result bit for bit; the vectorised loops repeat them lane by lane.
#include <vector>

#include "boxVariance.hpp"
#include "movingKernels.hpp"
#include "movingSums.hpp"

namespace {

template <typename Filter>
void movingSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                      const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element) {
    const double total = Filter::total(stEl, element);
    // Where a shifted filter's shift tap lies in the window (the input voxel
    // under it, from the one under the first weight).
    std::size_t shiftOffset = 0;
    if constexpr (Filter::shifted) {
        const std::size_t tap = shiftTap(stEl, element);
        const std::size_t elementPlane = element.ny * element.nx;
        shiftOffset = tap / elementPlane * volume.ny * volume.nx +
                      tap % elementPlane / element.nx * volume.nx + tap % element.nx;
    }
    const AxisRange zRange = interior(volume.nz, element.nz);
    const AxisRange yRange = interior(volume.ny, element.ny);
    const AxisRange xRange = interior(volume.nx, element.nx);
    const std::size_t planeSize = volume.ny * volume.nx;
    for (std::size_t z = zRange.min; z < zRange.max; ++z) {
        for (std::size_t y = yRange.min; y < yRange.max; ++y) {
            for (std::size_t x = xRange.min; x < xRange.max; ++x) {
                const std::size_t idImOu = z * planeSize + y * volume.nx + x;
                // The input voxel under the window's first weight.
                const UnalignedFloat *first = imIn + (z - element.nz / 2) * planeSize +
                                              (y - element.ny / 2) * volume.nx +
                                              (x - element.nx / 2);
                typename Filter::template Sums<float> sums;
                if constexpr (Filter::shifted) {
                    sums.start(first[shiftOffset]);
                } else {
                    sums.start();
                }
                std::size_t idSt = 0;
                for (std::size_t k = 0; k < element.nz; ++k) {
                    for (std::size_t j = 0; j < element.ny; ++j) {
                        const UnalignedFloat *row = first + k * planeSize + j * volume.nx;
                        for (std::size_t i = 0; i < element.nx; ++i) {
                            sums.add(row[i], stEl[idSt]);
                            ++idSt;
                        }
                    }
                }
                // Stored before the next window is read: in-place calls see it.
                imOu[idImOu] = sums.result(total);
            }
        }
    }
}

}  // namespace

void averageSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                       const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element) {
    movingSequential<AverageSums>(imIn, imOu, stEl, volume, element);
}

void varianceSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                        const UnalignedFloat *stEl, VolumeShape volume, VolumeShape element) {
    movingSequential<VarianceSums>(imIn, imOu, stEl, volume, element);
}

void centredVarianceSequential(const UnalignedFloat *imIn, UnalignedFloat *imOu,
                               const UnalignedFloat *stEl, VolumeShape volume,
                               VolumeShape element) {
    if (uniformBox(stEl, element)) {
        // The separable sums read planes after writing earlier ones: they run on
        // copies, so an output that shares memory with the input, or an array at
        // any byte offset, gets the results of separate aligned arrays.
        const std::size_t count = volume.count();
        std::vector<float> in(count), out(count);
        for (std::size_t idx = 0; idx < count; ++idx) {
            in[idx] = imIn[idx];
            out[idx] = imOu[idx];
        }
        boxCentredVariance<1>(in.data(), out.data(), volume, element);
        for (std::size_t idx = 0; idx < count; ++idx) imOu[idx] = out[idx];
        return;
    }
    movingSequential<CentredVarianceSums>(imIn, imOu, stEl, volume, element);
}
