// The timed loop of multiplyAddPeak.hpp, compiled once per instruction set by
// targetKernels.cpp. Include it only there.
#pragma once

#include <chrono>

namespace {

// C chains of W floats: each step multiplies every a[c] by m and adds it to
// s[c]. m is 1 at run time but unknown to the compiler, so values stay normal
// and no multiply can be hoisted or folded; with C > the add latency, the
// chains keep the multiply and add units busy. a and s fit in registers.
template <int W, int C>
double multiplyAddLoop(double seconds) {
    typedef float V __attribute__((vector_size(W * sizeof(float))));
    volatile float one = 1.0f;
    const float m = one;
    V a[C], s[C];
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
        a[c] = V{} + one * (c + 1);
        s[c] = V{};
    }
    typedef std::chrono::steady_clock Clock;
    const long steps = 50000;  // some tens of microseconds per timed run
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds));
    double best = 0.0;
    do {
        const Clock::time_point start = Clock::now();
        for (long step = 0; step < steps; ++step) {
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) {
                a[c] = a[c] * m;
                s[c] = s[c] + a[c];
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed > 0.0) {
            const double rate = static_cast<double>(steps) * C * W / elapsed;
            if (rate > best) best = rate;
        }
    } while (Clock::now() < end);
    // Keep the sums alive: the loop's results must look used.
    V total = V{};
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) total += s[c];
    float first;
    __builtin_memcpy(&first, &total, sizeof first);
    volatile float sink = first;
    (void)sink;
    return best;
}

}  // namespace
