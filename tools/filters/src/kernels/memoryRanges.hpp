// Tests on raw memory ranges that decide which loops may run a call.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether count floats from a and count floats from b share any byte.
inline bool floatsOverlap(const void *a, std::size_t aCount, const void *b, std::size_t bCount) {
    const std::uintptr_t aBegin = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t bBegin = reinterpret_cast<std::uintptr_t>(b);
    return aCount != 0 && bCount != 0 && aBegin < bBegin + bCount * sizeof(float) &&
           bBegin < aBegin + aCount * sizeof(float);
}

inline bool floatAligned(const void *data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
}
