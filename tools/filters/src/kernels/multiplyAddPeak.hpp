// The rate of separate float32 multiplies and adds (no FMA) that one core
// reaches with independent chains, for a target's vector width: the limit
// against which the benchmark reports the moving filters, measured in the
// same run. No part of the filters' results depends on it.
#pragma once

#include "kernelTarget.hpp"

// Best rate seen over about `seconds` of short timed runs, in multiply+add
// pairs per second (one pair per lane: a 16-float vector multiply and add are
// 16 pairs). The target's vector width; the sequential target runs one float.
// Only for a target this CPU runs.
double multiplyAddPeak(KernelTarget target, double seconds);

// The same loop built for one instruction set each.
double multiplyAddPeakScalar(double seconds);
double multiplyAddPeakPortable(double seconds);
double multiplyAddPeakSse2(double seconds);
double multiplyAddPeakAvx2(double seconds);
double multiplyAddPeakAvx512(double seconds);
