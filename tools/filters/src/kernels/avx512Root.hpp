// The correctly rounded square root of eight doubles with AVX-512F, shared by
// the vectorised solvers; empty in files built without AVX-512F.
#pragma once

#if defined(__AVX512F__)
#include <immintrin.h>

namespace {

inline __attribute__((always_inline)) __m512d avx512SquareRoot(__m512d a) {
#ifdef __clang__
    return _mm512_sqrt_pd(a);
#else
    // GCC's _mm512_sqrt_pd, without its undefined pass-through operand.
    return __builtin_ia32_sqrtpd512_mask(a, a, static_cast<__mmask8>(-1), _MM_FROUND_CUR_DIRECTION);
#endif
}

}  // namespace
#endif
