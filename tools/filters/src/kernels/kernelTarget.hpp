// Which loops the kernels run: the plain sequential ones that define the
// results, or the vectorised ones, with the same bits, for an instruction set.
#pragma once

#include <vector>

// The x86-64 targets (sse2, avx2, avx512), their files and the CPU check exist
// only in x86-64 builds; every build has the sequential and the portable loops.
#if defined(__x86_64__) || defined(_M_X64)
#define VOLUMEOPS_X86_64 1
#else
#define VOLUMEOPS_X86_64 0
#endif

// portable: vectors of 4 floats in the compiler's generic vector types, which
// it maps onto the CPU's own (NEON on aarch64, SSE2 on x86-64).
enum class KernelTarget { sequential, portable, sse2, avx2, avx512 };

// Chosen at the first call and kept: the fastest target this CPU runs, unless the
// VOLUMEOPS_SIMD environment variable names one ("sequential", "portable", and on
// x86-64 "sse2", "avx2" or "avx512"), a private switch for tests and benchmarks.
// Throws std::runtime_error when it names an unknown target or one this CPU
// cannot run; the next call chooses again. Safe to call from several threads at once.
KernelTarget kernelTarget();

// Every target this build has and this CPU runs, from the slowest to the fastest.
std::vector<KernelTarget> runnableKernelTargets();

// The target's name as VOLUMEOPS_SIMD spells it.
const char *kernelTargetName(KernelTarget target);
