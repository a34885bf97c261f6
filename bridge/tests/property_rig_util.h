// Test helpers for property forwarding: a board's model, group generator and forwarding
// decoder wired together, a decoder whose link is a recorder (for tests that need no control
// server), and a UECP client that sends frames to a TCP port and reads the acknowledgments.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/UECP_DecoderZK.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"

namespace propertytest {

using Bytes = std::vector<unsigned char>;

// "02 00 00 4E 45" (spaces optional) -> bytes.
Bytes Hex(const std::string& text);

// Counts the change notifications the forwarding code calls.
class CCountingConfig : public CRDSEncoderConfig {
 public:
  CCountingConfig() : CRDSEncoderConfig(nullptr, nullptr) {}
  void OnGlobalChanged() override;
  void OnCurrentProgrammeChanged() override;
  int Global() const { return m_global.load(); }
  int CurrentProgramme() const { return m_currentProgramme.load(); }
  int Changes() const { return Global() + CurrentProgramme(); }

 private:
  std::atomic<int> m_global{0};
  std::atomic<int> m_currentProgramme{0};
};

// A forwarding decoder whose link is replaced by a recorder: every command is recorded and
// answered "OK", or with the answer set for it; with m_useLink the real link is used instead.
class CRecordingDecoderZK : public CUECP_DecoderZK {
 public:
  using CUECP_DecoderZK::CUECP_DecoderZK;
  std::vector<std::string> Lines() const;
  void ClearLines();
  // The answer to one exact command ("" = no answer: the send fails).
  void SetAnswer(const std::string& command, const std::string& answer);

  bool m_useLink = false;
  bool m_connected = true;
  // Checked for every recorded command: the decoder lock and the configuration lock must be
  // free (tried from another thread, since both are re-entrant).
  bool m_checkLocks = true;
  int m_lockViolations = 0;

 protected:
  bool LinkConnected() override;
  int LinkSendCommand(const char* command, std::string* reply) override;

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
  std::vector<std::pair<std::string, std::string>> m_answers;
};

// Model, generator and decoder of one board. The tuned programme starts with PI C0DE and the
// PS "OLD PS  ".
template <class Decoder>
struct CRig {
  CRig() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
    CRDSProgramme& tuned = Tuned();
    tuned.m_pi = 0xC0DE;
    CRDSProgramme::CopyText(tuned.m_ps, CRDSProgramme::kPSLength, "OLD PS  ");
  }
  CRDSDataSet& DataSet(uint32_t dsn = 1) { return m_config.m_dataSets[dsn - 1]; }
  CRDSProgramme& Tuned(uint32_t dsn = 1) { return *DataSet(dsn).m_programmes[0]; }
  CRDSProgramme& AddProgramme(uint32_t dsn, uint8_t psn) {
    DataSet(dsn).m_programmes.push_back(std::make_unique<CRDSProgramme>(psn));
    return *DataSet(dsn).m_programmes.back();
  }

  CCountingConfig m_config;
  CRDSGroupGenerator m_generator{&m_config};
  Decoder m_decoder{&m_config, &m_generator};
};

// The model's "rdsencoder" element as text.
std::string SaveModel(CRDSEncoderConfig& config);
// Loads such text into a fresh model (the board's file round trip).
bool LoadModel(const std::string& xml, CRDSEncoderConfig& config);

// A UECP peer on a TCP port of the encoder.
class CUecpClient {
 public:
  bool Connect(uint16_t port);
  // Sends the message field as one frame (address 0, the next sequence counter) and returns
  // the message field of the answer frame; empty when none came within timeoutMs.
  Bytes Exchange(const Bytes& field, uint32_t timeoutMs = 10000);
  // The field of the next frame that arrives; empty after timeoutMs.
  Bytes ReadField(uint32_t timeoutMs);
  bool Send(const Bytes& field);

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_protocol;
  CSocket m_socket;
  Bytes m_received;
  uint8_t m_sqc = 0;
};

}  // namespace propertytest
