#include "zklib/Random.h"

#include <mutex>

namespace {

// One lock for every CRandom, so a source shared between threads stays consistent.
std::mutex& RandomLock() {
  static std::mutex lock;
  return lock;
}

// Output mix of MurmurHash3 (fmix32): spreads the LCG state so that the low bits, which a
// modulo keeps, are as good as the high ones.
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

}  // namespace

uint32_t CRandom::Next(uint32_t max) {
  uint32_t value;
  {
    std::lock_guard<std::mutex> g(RandomLock());
    // Full-period 32-bit linear congruential step (Numerical Recipes constants); unsigned
    // arithmetic wraps identically on every platform.
    m_state = m_state * 1664525u + 1013904223u;
    value = Mix(m_state);
  }
  return static_cast<uint32_t>(value % (static_cast<uint64_t>(max) + 1));
}

void CRandom::SetSeed(uint32_t seed) {
  std::lock_guard<std::mutex> g(RandomLock());
  m_state = seed;
}

bool CFaultInjector::ShouldDrop() {
  return m_lossPercent != 0 && m_random.Next(100) < m_lossPercent;
}

void CFaultInjector::Corrupt(uint8_t* buffer, size_t length) {
  if (m_corruptionPercent == 0 || buffer == nullptr) return;
  for (size_t i = 0; i < length; ++i) {
    if (m_random.Next(100) < m_corruptionPercent) {
      buffer[i] = static_cast<uint8_t>(buffer[i] ^ m_random.Next(255));
    }
  }
}
