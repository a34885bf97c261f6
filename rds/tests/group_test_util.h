// Shared set-up of the group generator tests: a clock the test drives and a configuration
// with a tuned programme whose groups the tables below were worked out for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"

class CTestClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override { return m_tickMs; }
  int64_t GetUnixTimeUs() const override { return m_unixUs; }
  void SetUnixSeconds(long double seconds) {
    m_unixUs = static_cast<int64_t>(seconds * 1000000.0L);
  }
  void AdvanceUs(int64_t us) {
    m_unixUs += us;
    m_tickMs += static_cast<uint64_t>(us / 1000);
  }
  uint64_t m_tickMs = 10000000;
  int64_t m_unixUs = 1796806800LL * 1000000;  // 2026-12-09 09:00:00 UTC
};

// One group at 1187.5 bit/s: 104 bits.
inline constexpr int64_t kGroupPeriodUs = 87579;

// Board model plus generator, as the board owns them.
struct CGeneratorRig {
  CTestClock m_clock;
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRDSGroupGenerator m_generator{&m_config, &m_clock};

  CGeneratorRig();
  CRDSDataSet& DataSet(uint32_t dsn = 1) { return m_config.m_dataSets[dsn - 1]; }
  CRDSProgramme& Tuned() { return *DataSet().m_programmes[0]; }
  // Appends an other-network programme to data set 1.
  CRDSProgramme& AddProgramme(uint8_t psn, uint16_t pi, const char* ps);
  // Runs GetNextGroup `count` times, advancing the clock one group period after each.
  std::vector<std::string> Run(int count, std::vector<uint8_t>* codes = nullptr);
  std::string Next(uint8_t* code = nullptr);
  // One builder through the dispatcher; "" when it builds nothing.
  std::string Build(uint32_t code);
};

// PI 1234, PTY 10, TP on, TA off, MS on, DI 9, PS "ABCDEFGH", AF E3 40 41, clock off.
void SetReferenceProgramme(CRDSProgramme& programme);
void AddRadiotext(CRDSProgramme& programme, const char* text, uint8_t repeat, bool ab);
