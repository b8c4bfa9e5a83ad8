// The choice of kernel loops for this CPU, made once per process.
#include "kernelTarget.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

struct TargetName {
    KernelTarget target;
    const char *name;
    const char *feature;
};

// The targets this build has, from the slowest to the fastest. On x86-64 the
// portable loops are the SSE2 ones under another name: they can be forced, but
// SSE2 is preferred.
const TargetName targetNames[] = {
#define VOLUMEOPS_FEATURE_ALL(feature) ""
#define VOLUMEOPS_FEATURE_X86_64(feature) #feature
#define VOLUMEOPS_TARGET(name, where, feature, ...) \
    VOLUMEOPS_BUILT_ON_##where({KernelTarget::name, #name, VOLUMEOPS_FEATURE_##where(feature)},)
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET
};

#if VOLUMEOPS_X86_64
#define VOLUMEOPS_SUPPORTED_X86_64(feature) __builtin_cpu_supports(#feature)
#endif
#define VOLUMEOPS_SUPPORTED_ALL(feature) true

bool supported(KernelTarget target) {
    switch (target) {
#define VOLUMEOPS_TARGET(name, where, feature, ...) \
    VOLUMEOPS_BUILT_ON_##where(case KernelTarget::name: return VOLUMEOPS_SUPPORTED_##where(feature);)
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET
        default:
            return false;  // not built here
    }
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

std::vector<KernelTarget> builtKernelTargets() {
    std::vector<KernelTarget> targets;
    for (const TargetName &entry : targetNames) targets.push_back(entry.target);
    return targets;
}

const char *kernelTargetName(KernelTarget target) {
    for (const TargetName &entry : targetNames) {
        if (entry.target == target) return entry.name;
    }
    return "unknown";
}

const char *kernelTargetFeature(KernelTarget target) {
    for (const TargetName &entry : targetNames) {
        if (entry.target == target) return entry.feature;
    }
    return "";
}
