/*
 * Implements the board test environment: a unique temporary root, with environment variables
 * pointing the board root, runtime folder and shared-memory prefix into it. The board tables are
 * reset when the environment is built and again when it is torn down. It also holds helpers that
 * make simulated boards, change a board's PS and pack 32-bit values little-endian.
 */
#include "board_env_util.h"

#include <cstdlib>
#include <system_error>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "server/DriverOS.h"
#include "server/RDS_Board.h"
#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"

namespace fs = std::filesystem;

CBoardTestEnv::CBoardTestEnv(const std::string& prefix) {
  static int counter = 0;
  // Process id plus a per-process counter keeps roots apart. With pid 4242, the second environment
  // with prefix "t" gets <temp>/t4242_2 and shared-memory prefix "ZKt4242_2_".
  const std::string tag =
      std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
  m_root = fs::temp_directory_path() / (prefix + tag);
  // Clears anything left under the same name before the folders are made.
  fs::remove_all(m_root);
  fs::create_directories(m_root / "cfg");
  fs::create_directories(m_root / "run");
  fs::create_directories(m_root / "boards");
  setenv("ZORVIK_BOARD_ROOT", (m_root / "boards").c_str(), 1);
  setenv("ZORVIK_RUNTIME_DIR", (m_root / "run").c_str(), 1);
  setenv("ZORVIK_SHM_PREFIX", ("ZK" + prefix + tag + "_").c_str(), 1);
  CDriverOS::ResetBoardTables();
  CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
  zkplat::IgnoreBrokenPipeSignal();
}

CBoardTestEnv::~CBoardTestEnv() {
  CDriverOS::ResetBoardTables();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

std::string CBoardTestEnv::MakeSimBoard(const char* family, const char* project, uint32_t serial,
                                        std::string* error, uint32_t periodUs) const {
  zkplat::SimBoardSettings settings;
  settings.root = (m_root / "boards").string();
  settings.family = family;
  settings.serial = serial;
  settings.project = project;
  settings.periodUs = periodUs;
  std::string folder;
  // Failure yields "" and the reason is left in *error.
  if (!zkplat::CreateSimBoard(settings, &folder, error)) return "";
  return folder;
}

void ChangePS(CRDS_Board& board, const char* ps) {
  CRDSEncoderConfig* config = board.GetConfig();
  {
    CCritSecLock lock(config->GetLock());
    CRDSProgramme::CopyText(config->m_dataSets[0].m_programmes[0]->m_ps, CRDSProgramme::kPSLength,
                            ps);
  }
  // Called after the config lock's scope has closed.
  config->OnProgrammeChanged(0, 0);
}

// Little-endian, unlike the debug port's big-endian frames: bytes 0D 0C 0B 0A give 0x0A0B0C0D.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Inverse of GetU32: the low byte goes first.
void PutU32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
