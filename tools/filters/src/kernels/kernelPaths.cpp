// Call counters per kernel path.
#include "kernelPaths.hpp"

#include <atomic>

namespace {

constexpr std::size_t operationCount = static_cast<std::size_t>(KernelOperation::count);
constexpr std::size_t targetCount = sizeof kernelTargetRows / sizeof kernelTargetRows[0];

// Static storage starts each counter at zero; both enums' values index it directly.
std::atomic<unsigned long long> calls[operationCount][targetCount];

// Same order as KernelOperation's enumerators, so index 3 (fastEigen) reads "eigen". A missing
// name would be a null pointer, which std::string cannot take.
const char *const operationNames[operationCount] = {"average", "variance", "hessian", "eigen", "ridge", "tile", "variance_centred"};

}  // namespace

void countKernelPath(KernelOperation operation, KernelTarget target) {
    // Relaxed order loses no increments between threads but orders no other memory.
    calls[static_cast<std::size_t>(operation)][static_cast<std::size_t>(target)].fetch_add(
        1, std::memory_order_relaxed);
}

std::vector<KernelPathCount> kernelPathCounts() {
    std::vector<KernelPathCount> counts;
    for (std::size_t o = 0; o < operationCount; ++o) {
        // Built targets that never ran are still listed, with 0.
        for (const KernelTarget target : builtKernelTargets()) {
            counts.push_back({std::string(operationNames[o]) + "." + kernelTargetName(target),
                              calls[o][static_cast<std::size_t>(target)].load(
                                  std::memory_order_relaxed)});
        }
    }
    return counts;
}
