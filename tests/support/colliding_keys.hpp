// Keys that all share one std::hash value, so a hash set holding them degrades to a list.
// libstdc++ hashes strings with MurmurHash64A under a fixed seed; each step of it is
// invertible, so the last eight bytes of a key can be solved for any wanted hash.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zt {

inline std::vector<std::string> std_hash_colliding_keys(std::size_t count, std::size_t prefix_bytes) {
  constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  constexpr std::uint64_t kSeed = 0xc70f6907;
  constexpr std::uint64_t kTarget = 0x0123456789abcdef;  // the hash state after the last block
  std::uint64_t inv = kMul;  // the inverse of kMul modulo 2^64, by Newton's iteration
  for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const auto load = [](const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  };
  const std::size_t blocks = prefix_bytes / 8 + 2;
  const std::string prefix(8 * (blocks - 2), 'k');
  std::uint64_t h = kSeed ^ (8 * blocks * kMul);
  for (std::size_t i = 0; i < prefix.size(); i += 8) h = (h ^ (shift_mix(load(&prefix[i]) * kMul) * kMul)) * kMul;

  std::vector<std::string> keys;
  char free_block[8];
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    for (int i = 0; i < 8; ++i) free_block[i] = static_cast<char>('0' + ((n >> (6 * i)) & 63));
    const std::uint64_t h1 = (h ^ (shift_mix(load(free_block) * kMul) * kMul)) * kMul;
    const std::uint64_t k = shift_mix((h1 ^ (kTarget * inv)) * inv) * inv;
    std::string last(8, '\0');
    bool ascii = true;
    for (int i = 0; i < 8; ++i) {
      const auto byte = (k >> (8 * i)) & 0xFF;
      last[i] = static_cast<char>(byte);
      ascii = ascii && byte >= 1 && byte < 0x80;  // any ASCII but NUL
    }
    if (ascii) keys.push_back(prefix + std::string(free_block, 8) + last);
  }
  return keys;
}

}  // namespace zt
