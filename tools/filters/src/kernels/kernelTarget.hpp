// Which loops the kernels run: the plain sequential ones that define the
// results, or the vectorised ones, with the same bits, for an instruction set.
// The targets themselves are listed once, in kernelTargets.def.
#pragma once

#include <vector>

// The x86-64 targets, their files and the CPU check exist only in x86-64
// builds; every build has the sequential and the portable loops.
#if defined(__x86_64__) || defined(_M_X64)
#define VOLUMEOPS_X86_64 1
#else
#define VOLUMEOPS_X86_64 0
#endif

// VOLUMEOPS_BUILT_ON_<where>(...) keeps its arguments when this build has the
// rows built on <where>, so that a list over kernelTargets.def skips the others.
#define VOLUMEOPS_BUILT_ON_ALL(...) __VA_ARGS__
#if VOLUMEOPS_X86_64
#define VOLUMEOPS_BUILT_ON_X86_64(...) __VA_ARGS__
#else
#define VOLUMEOPS_BUILT_ON_X86_64(...)
#endif

// portable: vectors of 4 floats in the compiler's generic vector types, which
// it maps onto the CPU's own (NEON on aarch64, SSE2 on x86-64).
enum class KernelTarget {
#define VOLUMEOPS_TARGET(name, ...) name,
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET
};

// One row of kernelTargets.def, for code that is compiled per target.
struct KernelTargetRow {
    KernelTarget target;
    int floatLanes;
    int meanVectors, meanRows, varianceVectors, varianceRows, centredVectors, centredRows;
    int peakChains;
    int hessianParts;
    int eigenParts;
    int valueParts;
};

constexpr KernelTargetRow kernelTargetRows[] = {
#define VOLUMEOPS_TARGET(name, where, feature, flag, lanes, mu, mr, vu, vr, chains, parts, eigen, \
                         values, cu, cr)                                                     \
    {KernelTarget::name, lanes, mu, mr, vu, vr, cu, cr, chains, parts, eigen, values},
#include "kernelTargets.def"
#undef VOLUMEOPS_TARGET
};

constexpr KernelTargetRow kernelTargetRow(KernelTarget target) {
    return kernelTargetRows[static_cast<int>(target)];
}

// Chosen at the first call and kept: the fastest target this CPU runs, unless the
// VOLUMEOPS_SIMD environment variable names one (a name in kernelTargets.def that
// this build has), a private switch for tests and benchmarks.
// Throws std::runtime_error when it names an unknown target or one this CPU
// cannot run; the next call chooses again. Safe to call from several threads at once.
KernelTarget kernelTarget();

// Every target this build has and this CPU runs, from the slowest to the fastest.
std::vector<KernelTarget> runnableKernelTargets();

// Every target this build has, whether this CPU runs it or not.
std::vector<KernelTarget> builtKernelTargets();

// The target's name as VOLUMEOPS_SIMD spells it.
const char *kernelTargetName(KernelTarget target);

// The CPU feature the target needs, as /proc/cpuinfo's flags spell it ("" for
// none: the target runs on every CPU of this build's family).
const char *kernelTargetFeature(KernelTarget target);
