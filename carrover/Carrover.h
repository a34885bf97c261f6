// Carrover: moves or copies one product's data and configuration folders from their old places
// into the current layout under the application-data folders, one product (mode word) per run,
// and logs each step in "Carrover.log".
#pragma once

#include <string>
#include <vector>

#include "carrover/CarroverConf.h"
#include "carrover/CarroverFiles.h"
#include "carrover/CarroverLog.h"

namespace carrover {

// Special folders: $ZORVIK_COMMON_APPDATA, else the system's common application data
// (Windows: the shell's folder; POSIX: "/var/lib"); $ZORVIK_USER_APPDATA, else the user's
// roaming application data (Windows: the shell's folder; POSIX: $XDG_CONFIG_HOME, else
// $HOME/.config), else empty.
std::string CommonAppDataFolder();
std::string RoamingAppDataFolder();

class CCarrover {
 public:
  // argv: program, log folder, mode word, then up to two arguments of the mode. The exit
  // code: 1 with fewer than two arguments (nothing written), else 0 whatever the mode did.
  int Run(const std::vector<std::string>& argv);

 private:
  void HestrelUpdate_H(const std::string& root);
  void HestrelUpdateZORVIK(const std::string& root);
  void FennickUpdate_H();
  void FennickUpdateZORVIK();
  void FennickUpgradesFiles(const std::string& upgradeFolder, const std::string& sourceFolder);
  // VornRDSUpdate, PellorUpdate, OrmelUpdate, KadriUpdate.
  struct SMove {
    const char* key;
    const char* sub;
  };
  void ConfigUpdate(const std::vector<std::string>& allUserCfgLevels, const char* confName,
                    const std::vector<std::string>& productLevels, const std::vector<SMove>& moves);

  // The common start of the configuration modes; false ends the mode.
  bool ReadProductConf(const std::vector<std::string>& allUserCfgLevels, const char* confName);
  // Logs "old_data_path " + root's old server folder of owner (with a trailing separator, in
  // *old); true when it is there.
  bool OldServerData(const std::string& root, const char* owner, std::string* old);
  // ParseConfFile of folder + name, logged; false (with "ERROR size=1") when it gave nothing.
  // An empty name reads nothing.
  bool ReadConf(const std::string& folder, const std::string& name);
  // Resolves each level below base (case as Windows finds it). The last level's path, or
  // empty when one is ambiguous; *spelt gets the path as the levels spell it.
  static std::string ResolveLevels(const std::string& base, const std::vector<std::string>& levels,
                                   std::string* spelt);
  // Makes sure name exists as a folder below parent; logs each step. The folder's path, with a
  // trailing separator when asked; empty when the mode must end.
  std::string EnsureFolder(const std::string& parent, const std::string& name,
                           bool trailingSep = false);
  // Moves the folder configured under key into product + sub unless it already lies below the
  // product folder.
  void MoveConfigured(const std::string& key, const std::string& sub, const std::string& product);
  // The file name inside old moved (move) or copied into product.
  void CarryFile(const std::string& old, const std::string& name, const std::string& product,
                 bool move);

  CCarroverLog m_log;
  CSettingsMap m_map;
  CCarroverFiles m_files{m_log};
};

}  // namespace carrover
