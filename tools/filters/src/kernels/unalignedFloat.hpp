// A float that may sit at any address. NumPy accepts float32 views at any byte
// offset into a buffer, and reading such memory through a plain float* is
// undefined behaviour; every array element is reached through this type.
#pragma once

// On a typedef, GCC and Clang let the aligned attribute lower the alignment.
typedef float UnalignedFloat __attribute__((aligned(1)));
