// The choice of kernel loops for this CPU, made once per process.
#include "kernelTarget.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

struct TargetName {
    KernelTarget target;
    const char *name;
};

// From the slowest to the fastest. On x86-64 the portable loops are the SSE2
// ones under another name: they can be forced, but SSE2 is preferred.
const TargetName targetNames[] = {
    {KernelTarget::sequential, "sequential"},
    {KernelTarget::portable, "portable"},
#if VOLUMEOPS_X86_64
    {KernelTarget::sse2, "sse2"},
    {KernelTarget::avx2, "avx2"},
    {KernelTarget::avx512, "avx512"},
#endif
};

bool supported(KernelTarget target) {
#if VOLUMEOPS_X86_64
    switch (target) {
        case KernelTarget::avx2:
            return __builtin_cpu_supports("avx2");
        case KernelTarget::avx512:
            return __builtin_cpu_supports("avx512f");
        default:
            return true;  // x86-64 always has SSE2
    }
#else
    (void)target;
    return true;  // only the sequential and portable loops are listed
#endif
}

KernelTarget chooseTarget() {
    // Also readies the CPU check for supported() below.
    const std::vector<KernelTarget> runnable = runnableKernelTargets();
    const char *forced = std::getenv("VOLUMEOPS_SIMD");
    if (forced == nullptr || *forced == '\0') return runnable.back();
    std::string known;
    for (const TargetName &entry : targetNames) {
        if (std::string(forced) == entry.name) {
            if (!supported(entry.target)) {
                throw std::runtime_error(std::string("VOLUMEOPS_SIMD=") + forced +
                                         " asks for instructions that this CPU lacks");
            }
            return entry.target;
        }
        known += std::string(known.empty() ? "" : ", ") + entry.name;
    }
    throw std::runtime_error(std::string("VOLUMEOPS_SIMD=") + forced +
                             " is not a known target; use one of " + known + " or leave it unset");
}

}  // namespace

KernelTarget kernelTarget() {
    // A function-local static is initialised once, even when threads race to it.
    // A choice that threw leaves this unset, so the next call tries (and fails) again.
    static const KernelTarget target = chooseTarget();
    return target;
}

std::vector<KernelTarget> runnableKernelTargets() {
#if VOLUMEOPS_X86_64
    __builtin_cpu_init();
#endif
    std::vector<KernelTarget> targets;
    for (const TargetName &entry : targetNames) {
        if (supported(entry.target)) targets.push_back(entry.target);
    }
    return targets;
}

const char *kernelTargetName(KernelTarget target) {
    for (const TargetName &entry : targetNames) {
        if (entry.target == target) return entry.name;
    }
    return "unknown";
}
