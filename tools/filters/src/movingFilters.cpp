// volumeOps.average and volumeOps.variance: checked, then computed with the
// interpreter lock held.
#include "operations.hpp"
#include "volumeOps.hpp"

void average(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
             py::array_t<float, py::array::forcecast> stElNumpy) {
    // HoldLock is an empty struct, so making one as the policy changes nothing and the kernel runs
    // under the caller's lock.
    averageOperation<HoldLock>(std::move(imInNumpy), std::move(imOuNumpy), std::move(stElNumpy));
}

void variance(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
              py::array_t<float, py::array::forcecast> stElNumpy) {
    // Differs from average only in the name given to the checks and the MovingOperation value.
    varianceOperation<HoldLock>(std::move(imInNumpy), std::move(imOuNumpy), std::move(stElNumpy));
}
