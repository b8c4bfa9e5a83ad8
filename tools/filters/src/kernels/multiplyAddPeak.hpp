// The rate of separate float32 multiplies and adds (no FMA) that one core
// reaches with independent chains, for a target's vector width: the limit
// against which the benchmark reports the moving filters, measured in the
// same run. No part of the filters' results depends on it.
#pragma once

#include "targetKernels.hpp"

// Best rate seen over about `seconds` of short timed runs, in multiply+add
// pairs per second (one pair per lane: a 16-float vector multiply and add are
// 16 pairs). The target's vector width; the sequential target runs one float.
// Only for a target this CPU runs.
inline double multiplyAddPeak(KernelTarget target, double seconds) {
    return targetKernels(target).multiplyAddPeak(seconds);
}
