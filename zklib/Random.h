// A small pseudo-random source that gives the same sequence on every platform for the same
// seed, and a fault injector that uses it to simulate a lossy or noisy line.
#pragma once

#include <cstddef>
#include <cstdint>

class CRandom {
 public:
  explicit CRandom(uint32_t seed = 1) : m_state(seed) {}

  // A value in 0..max (inclusive); advances the state even for max 0. Thread-safe.
  uint32_t Next(uint32_t max);
  void SetSeed(uint32_t seed);

 private:
  uint32_t m_state;
};

class CFaultInjector {
 public:
  explicit CFaultInjector(uint32_t seed = 1) : m_random(seed) {}

  // Percentages 0..100; 0 turns the fault off (the default).
  void SetLossPercent(uint32_t percent) { m_lossPercent = percent; }
  void SetCorruptionPercent(uint32_t percent) { m_corruptionPercent = percent; }
  uint32_t GetLossPercent() const { return m_lossPercent; }
  uint32_t GetCorruptionPercent() const { return m_corruptionPercent; }

  // True when this packet should be dropped.
  bool ShouldDrop();
  // XORs some bytes of the buffer with random values.
  void Corrupt(uint8_t* buffer, size_t length);

 private:
  uint32_t m_lossPercent = 0;
  uint32_t m_corruptionPercent = 0;
  CRandom m_random;
};
