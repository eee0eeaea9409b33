// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

constexpr std::uint64_t saturating_times(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

}  // namespace base
