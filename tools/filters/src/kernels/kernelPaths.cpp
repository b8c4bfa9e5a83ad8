// Call counters per kernel path.
#include "kernelPaths.hpp"

#include <atomic>

namespace {

constexpr std::size_t pathCount = static_cast<std::size_t>(KernelPath::count);

std::atomic<unsigned long long> calls[pathCount];

const char *const names[pathCount] = {
    "average.sequential",  "average.portable",  "average.sse2",  "average.avx2",  "average.avx512",
    "variance.sequential", "variance.portable", "variance.sse2", "variance.avx2", "variance.avx512",
    "hessian.sequential",  "hessian.avx2",  "hessian.avx512",
};

}  // namespace

void countKernelPath(KernelPath path) {
    calls[static_cast<std::size_t>(path)].fetch_add(1, std::memory_order_relaxed);
}

unsigned long long kernelPathCalls(KernelPath path) {
    return calls[static_cast<std::size_t>(path)].load(std::memory_order_relaxed);
}

const char *kernelPathName(KernelPath path) { return names[static_cast<std::size_t>(path)]; }
