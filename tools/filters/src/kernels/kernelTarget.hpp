// Which loops the kernels run: the plain sequential ones that define the
// results, or the vectorised ones, with the same bits, for an instruction set.
#pragma once

enum class KernelTarget { sequential, sse2, avx2, avx512 };

// Chosen at the first call and kept: the fastest target this CPU runs, unless the
// VOLUMEOPS_SIMD environment variable names one ("sequential", "sse2", "avx2" or
// "avx512"), a private switch for tests and benchmarks. Throws std::runtime_error
// when it names an unknown target or one this CPU cannot run; the next call
// chooses again. Safe to call from several threads at once.
KernelTarget kernelTarget();

// The target's name as VOLUMEOPS_SIMD spells it.
const char *kernelTargetName(KernelTarget target);
