// What the board tests share: a folder of their own with configuration, runtime and board
// folders, the environment pointing at it, and a few helpers on a board's model and block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class CRDS_Board;

// Makes <temp>/<prefix><pid>_<n>/{cfg,run,boards}, points ZORVIK_BOARD_ROOT,
// ZORVIK_RUNTIME_DIR and ZORVIK_SHM_PREFIX at it, forgets the board enumeration and caps
// thread priorities; the destructor removes the folder.
class CBoardTestEnv {
 public:
  explicit CBoardTestEnv(const std::string& prefix);
  ~CBoardTestEnv();
  CBoardTestEnv(const CBoardTestEnv&) = delete;
  CBoardTestEnv& operator=(const CBoardTestEnv&) = delete;

  const std::filesystem::path& Root() const { return m_root; }
  // A simulated board under the board root; returns its folder ("" on failure, with the
  // reason in *error).
  // periodUs paces its group output (2 ms: fast; zkplat::kSimBoardPeriodUs: a real board).
  std::string MakeSimBoard(const char* family, const char* project, uint32_t serial,
                           std::string* error, uint32_t periodUs = 2000) const;

 private:
  std::filesystem::path m_root;
};

// Sets the PS of the first programme of the first data set and tells the model.
void ChangePS(CRDS_Board& board, const char* ps);

uint32_t GetU32(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t value);
