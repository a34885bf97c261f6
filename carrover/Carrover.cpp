/*
 * Runs one carry-over mode per call: Run opens the log, matches the mode word against a table
 * without regard to case, and calls that mode's method with up to two arguments. The configuration
 * modes share ConfigUpdate. ReadProductConf fills m_map from a product .conf after seeding
 * ALLUSERCFG, EnsureFolder builds the product folder level by level, and MoveConfigured moves each
 * configured folder into it. The Fennick modes move or copy files through m_files, which logs its
 * own failures. Every path step goes through ResolveName, so a name matching several case variants
 * on disk stops that step instead of picking one.
 */
#include "carrover/Carrover.h"

#include "carrover/CarroverOS.h"
#include "carrover/CarroverText.h"

namespace carrover {

namespace {

constexpr const char* kMaker = "ZORVIK";
constexpr const char* kPartner = "Halvern";
// ReadProductConf and HestrelUpdate_H store the all-users config folder under this key before the
// .conf is parsed, so %%ALLUSERCFG%% in a value expands to it. This is also why ReadConf treats a
// map of one entry as "the file gave nothing".
constexpr const char* kAllUserCfg = "ALLUSERCFG";
constexpr const char* kMissingParameters = "ERROR: missing paramaters";
constexpr const char* kArchives = "Archives";
constexpr const char* kPackages = "*.zkupg*";

}  // namespace

// An empty variable counts as unset, so the system default is taken; RoamingAppDataFolder works
// the same way, and its default may itself be empty.
std::string CommonAppDataFolder() {
  const std::string path = os::GetEnv("ZORVIK_COMMON_APPDATA");
  return path.empty() ? os::CommonAppDataDefault() : path;
}

std::string RoamingAppDataFolder() {
  const std::string path = os::GetEnv("ZORVIK_USER_APPDATA");
  return path.empty() ? os::RoamingAppDataDefault() : path;
}

int CCarrover::Run(const std::vector<std::string>& argv) {
  // Program, log folder and mode word are the minimum; with fewer, the log folder is unknown, so
  // nothing is logged.
  if (argv.size() < 3) return 1;
  m_log.Open(argv[1]);
  m_log.Line("*** Carrover");
  // An empty argument names no folder: taken as a path it would point at the root.
  const std::string arg1 = argv.size() > 3 ? argv[3] : std::string();
  const std::string arg2 = argv.size() > 4 ? argv[4] : std::string();
  const std::string& mode = argv[2];

  // needs is 0, 1 or 2, and Run checks only that many arguments for emptiness. run always receives
  // both strings and ignores the ones its mode does not use.
  struct SMode {
    const char* word;
    int needs;  // arguments the mode needs
    void (*run)(CCarrover&, const std::string&, const std::string&);
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be a
  // static array.
  static const SMode kModes[] = {
      {"HestrelUpdate_H", 1,
       [](CCarrover& c, const std::string& a, const std::string&) { c.HestrelUpdate_H(a); }},
      {"HestrelUpdateZORVIK", 1,
       [](CCarrover& c, const std::string& a, const std::string&) { c.HestrelUpdateZORVIK(a); }},
      {"FennickUpdate_H", 0,
       [](CCarrover& c, const std::string&, const std::string&) { c.FennickUpdate_H(); }},
      {"FennickUpdateZORVIK", 0,
       [](CCarrover& c, const std::string&, const std::string&) { c.FennickUpdateZORVIK(); }},
      {"FennickUpgradesFiles", 2,
       [](CCarrover& c, const std::string& a, const std::string& b) {
         c.FennickUpgradesFiles(a, b);
       }},
      {"VornRDSUpdate", 0,
       [](CCarrover& c, const std::string&, const std::string&) {
         // Arguments: the ALLUSERCFG levels below the common folder, the .conf name, the product
         // levels below common/ZORVIK, then key-to-subfolder moves. Here the folder that CFG names
         // goes into .../ZORVIK/Vorn RDS Extension/Cfg.
         c.ConfigUpdate({kMaker}, "zorvikvornrds.conf", {"Vorn RDS Extension"}, {{"CFG", "Cfg"}});
       }},
      {"PellorUpdate", 0,
       [](CCarrover& c, const std::string&, const std::string&) {
         // ALLUSERCFG is common/ZORVIK/Zorvik Pellor, while the .conf itself is still read from
         // common/ZORVIK.
         c.ConfigUpdate({kMaker, "Zorvik Pellor"}, "zorvikpellor.conf", {"Pellor"},
                        {{"CFG", "Cfg"}, {"LOG", "Log"}});
       }},
      {"OrmelUpdate", 0,
       [](CCarrover& c, const std::string&, const std::string&) {
         c.ConfigUpdate({kMaker}, "zorvikormel.conf", {"Ormel Extension"}, {{"CFG", "Cfg"}});
       }},
      // No .conf file is known that would hold this product's CFG key, so the mode reads
      // nothing and ends with "ERROR size=1"; it moves nothing rather than guess a file.
      {"KadriUpdate", 0,
       [](CCarrover& c, const std::string&, const std::string&) {
         c.ConfigUpdate({kMaker}, "", {"Kadri Extension"}, {{"CFG", "Cfg"}});
       }},
  };

  for (const SMode& m : kModes) {
    // The first match wins, and the loop stops after it in every case. An unknown mode word logs
    // only the header line, and Run still returns 0.
    if (!CompareNoCase(mode, m.word)) continue;
    m_log.Line(std::string("Call ") + m.word);
    // Example: FennickUpgradesFiles given only argv[3] leaves arg2 empty, so "missing" is logged
    // and the mode does not run.
    if (m.needs == 1) {
      if (arg1.empty()) {
        m_log.Line(kMissingParameters);
        break;
      }
      m_log.Line(arg1);
    } else if (m.needs == 2) {
      if (arg1.empty() || arg2.empty()) {
        m_log.Line(kMissingParameters);
        break;
      }
      m_log.Line(arg1 + " " + arg2);
    }
    m.run(*this, arg1, arg2);
    break;
  }
  return 0;
}

// Once a level is ambiguous, later levels are not resolved, but *spelt keeps growing so callers
// can still log the whole intended path. Example: base /c with levels {ZORVIK, Data}: spelt is
// /c/ZORVIK/Data. path becomes /c/zorvik/Data when only "zorvik" is on disk, and /c/ZORVIK/Data
// when nothing exists. A missing folder is not reported here; callers check FileExists.
std::string CCarrover::ResolveLevels(const std::string& base,
                                     const std::vector<std::string>& levels, std::string* spelt) {
  std::string path = base;
  *spelt = base;
  bool ambiguous = false;
  for (const std::string& level : levels) {
    *spelt = JoinPath(*spelt, level);
    if (ambiguous) continue;
    const SResolved r = ResolveName(path, level);
    ambiguous = r.ambiguous;
    path = r.path;
  }
  return ambiguous ? std::string() : path;
}

// Returns shown rather than r.path, so the trailing-separator form becomes the parent for the next
// level and the product prefix used by MoveConfigured.
std::string CCarrover::EnsureFolder(const std::string& parent, const std::string& name,
                                    bool trailingSep) {
  const SResolved r = ResolveName(parent, name);
  const std::string shown = trailingSep ? WithTrailingSep(r.path) : r.path;
  m_log.Line("new_data_path " + shown);
  if (r.ambiguous) {
    m_log.Line("ERROR " + shown + " not exist");
    return std::string();
  }
  // FileExists follows links, so a link to a folder counts as the folder and is not recreated.
  if (!FileExists(r.path)) {
    m_log.Line(shown + " not exist create");
    if (os::MakeFolder(r.path) != os::EError::kNone) {
      m_log.Line("ERROR mkdir " + shown);
      return std::string();
    }
  }
  // A file where the folder belongs blocks the product: nothing may go below it.
  if (!IsFolder(r.path)) {
    m_log.Line("ERROR " + shown + " not exist");
    return std::string();
  }
  return shown;
}

bool CCarrover::ReadProductConf(const std::vector<std::string>& allUserCfgLevels,
                                const char* confName) {
  const std::string common = CommonAppDataFolder();
  if (common.empty()) {
    // Without the folder its name would be taken relative to the current folder.
    m_log.Line(std::string("cfg ") + kMaker);
    m_log.Line(std::string("ERROR ") + kMaker + " not exist");
    return false;
  }
  std::string spelt;
  const std::string allUserCfg = ResolveLevels(common, allUserCfgLevels, &spelt);
  // m_map holds only ALLUSERCFG before parsing, so ReadConf's size check sees exactly what the
  // .conf added.
  m_map.clear();
  // When a level is ambiguous, the spelt path is stored instead, so references to ALLUSERCFG still
  // expand to something readable.
  m_map[kAllUserCfg] = allUserCfg.empty() ? spelt : allUserCfg;

  // The .conf is always looked for in common/ZORVIK, whatever the ALLUSERCFG levels are.
  const SResolved cfg = ResolveName(common, kMaker);
  m_log.Line("cfg " + cfg.path);
  if (cfg.ambiguous || !FileExists(cfg.path)) {
    m_log.Line("ERROR " + cfg.path + " not exist");
    return false;
  }
  return ReadConf(cfg.path, confName);
}

void CCarrover::ConfigUpdate(const std::vector<std::string>& allUserCfgLevels, const char* confName,
                             const std::vector<std::string>& productLevels,
                             const std::vector<SMove>& moves) {
  if (!ReadProductConf(allUserCfgLevels, confName)) return;
  // Each level is built below the one before. Only the last level gets a trailing separator, e.g.
  // .../ZORVIK/Pellor/, so MoveConfigured's prefix test cannot match a sibling such as
  // .../ZORVIK/Pellor2.
  std::string product = EnsureFolder(CommonAppDataFolder(), kMaker);
  for (size_t i = 0; i < productLevels.size() && !product.empty(); ++i)
    product = EnsureFolder(product, productLevels[i], i + 1 == productLevels.size());
  if (product.empty()) return;
  // Each move stands alone: a failed or skipped key does not stop the others.
  for (const SMove& move : moves) MoveConfigured(move.key, move.sub, product);
}

void CCarrover::MoveConfigured(const std::string& key, const std::string& sub,
                               const std::string& product) {
  // operator[] enters a missing key with an empty value, which the next check treats as "nothing
  // configured".
  const std::string value = m_map[key];
  // The product folder itself counts as inside it.
  if (value.empty() || StartsWith(WithTrailingSep(value), product)) return;
  if (!IsAbsolute(value)) {
    // Relative to whatever the current folder happens to be: not a place to move from.
    m_log.Line("ERROR " + sub + " " + value + " not an absolute path");
    return;
  }
  // A configured folder that is not on disk is skipped without a log line.
  if (!FileExists(value)) return;
  const SResolved target = ResolveName(product, sub);
  // Spelt another way ("//", "/./", a link), the folder may already be the target.
  if (!target.ambiguous && SameFile(value, target.path)) return;
  m_log.Line(sub + " " + value + " " + target.path);
  // MoveFileTo renames without replacing, so an existing target makes this fail and log, and the
  // source stays where it is.
  if (target.ambiguous || !MoveFileTo(value, target.path))
    m_log.Line("ERROR move " + value + " => " + target.path);
}

void CCarrover::HestrelUpdate_H(const std::string& root) {
  std::string old;
  if (!OldServerData(root, kPartner, &old)) {
    m_log.Line("ERROR " + old + " not exist");
    return;
  }
  // ParseConfFile adds the separator itself, so the trailing one is dropped here.
  const std::string cfg = WithoutTrailingSep(old);
  m_log.Line("cfg " + cfg);
  m_map.clear();
  // ALLUSERCFG is common/Halvern with a trailing separator, for references inside
  // hestreldirs.conf.
  m_map[kAllUserCfg] = WithTrailingSep(ResolveName(CommonAppDataFolder(), kPartner).path);
  // The partner's folders have no place in the current layout yet: the mode only reports
  // whether its .conf gave anything.
  ReadConf(cfg, "hestreldirs.conf");
}

bool CCarrover::OldServerData(const std::string& root, const char* owner, std::string* old) {
  std::string spelt;
  // The root is converted to system separators first, then owner/Hestrel is resolved below it.
  const std::string found = ResolveLevels(ToSeparators(root), {owner, "Hestrel"}, &spelt);
  *old = WithTrailingSep(found.empty() ? spelt : found);
  m_log.Line("old_data_path " + *old);
  return !found.empty() && FileExists(*old);
}

bool CCarrover::ReadConf(const std::string& folder, const std::string& name) {
  // An empty name parses nothing, leaving only ALLUSERCFG, so this returns false with "ERROR
  // size=1"; KadriUpdate takes this path.
  if (name.empty()) {
    m_log.Line("ParseConfFile");
  } else {
    const SResolved conf = ResolveName(folder, name);
    // NameOf(conf.path) passes the name as spelt on disk. An ambiguous name is not parsed, but it
    // is still logged below.
    if (!conf.ambiguous) ParseConfFile(m_map, folder, NameOf(conf.path), m_log);
    m_log.Line("ParseConfFile " + name);
  }
  if (m_map.size() > 1) return true;
  m_log.Line("ERROR size=1");
  return false;
}

void CCarrover::HestrelUpdateZORVIK(const std::string& root) {
  std::string old;
  // Only the presence of the old folder is checked here; the folders to move come from
  // zorvikdirs.conf.
  if (!OldServerData(root, kMaker, &old)) {
    m_log.Line("old_data_path not exist");
    return;
  }
  ConfigUpdate({kMaker}, "zorvikdirs.conf", {"Hestrel", "Data"},
               {{"BOARDS_CFG", "BoardsConfig"}, {"LOG", "log"}, {"SERIAL", "Boards"}});
}

void CCarrover::CarryFile(const std::string& old, const std::string& name,
                          const std::string& product, bool move) {
  const SResolved source = ResolveName(old, name);
  if (source.ambiguous) {
    m_log.Line("ERROR " + source.path + " not exist");
    return;
  }
  // With false the kind is taken of the path itself, so a link is skipped as not regular instead
  // of being followed.
  const os::EKind kind = os::GetKind(source.path, false);
  if (kind == os::EKind::kMissing) return;
  if (kind != os::EKind::kFile) {
    m_log.Line("skip " + source.path + " (not a regular file)");
    return;
  }
  // The target uses the source's on-disk spelling of the name, resolved again in the product
  // folder.
  const SResolved target = ResolveName(product, NameOf(source.path));
  if (target.ambiguous) {
    m_log.Line(std::string(move ? "ERROR move " : "ERROR copy ") + source.path + " => " +
               target.path);
    return;
  }
  // Each step logs its own failure, and the mode goes on with the next file either way.
  if (move) {
    (void)m_files.MoveOneFile(source.path, target.path);
  } else {
    (void)m_files.CopyOneFile(source.path, target.path, false);
  }
}

void CCarrover::FennickUpdateZORVIK() {
  const std::string roaming = RoamingAppDataFolder();
  // When there is no roaming folder, the bare name is kept only so the error line has something to
  // show.
  const SResolved old = roaming.empty() ? SResolved{kMaker, false} : ResolveName(roaming, kMaker);
  m_log.Line("old_data_path " + old.path);
  // Without a roaming folder the path would be relative: never look for it, never make it.
  if (roaming.empty() || old.ambiguous || !FileExists(old.path)) {
    m_log.Line("ERROR " + old.path + " not exist");
    return;
  }
  const std::string oldFolder = WithTrailingSep(old.path);
  // The new folder roaming/ZORVIK/Fennick lies inside the old folder roaming/ZORVIK; the patterns
  // below match only files, so the Fennick folder itself is never picked up.
  const std::string maker = EnsureFolder(roaming, kMaker);
  if (maker.empty()) return;
  const std::string product = EnsureFolder(maker, "Fennick");
  if (product.empty()) return;
  // Temp files left by an interrupted earlier copy are removed before anything is carried in.
  m_files.RemoveStrayCopies(product);
  // Each file is moved on its own, so a file that does not arrive is never deleted; a failed
  // move is logged by the step and the next pattern still goes.
  (void)m_files.MoveMatchingFiles(oldFolder, "*.xml", product);
  (void)m_files.MoveMatchingFiles(oldFolder, "*.xml.old", product);
  CarryFile(oldFolder, "connection.zks", product, true);
  CarryFile(oldFolder, "connection.old.zks", product, true);
}

void CCarrover::FennickUpdate_H() {
  const std::string roaming = RoamingAppDataFolder();
  std::string spelt;
  const std::string found =
      roaming.empty() ? std::string() : ResolveLevels(roaming, {kPartner, "Dalvey"}, &spelt);
  // Without a roaming folder, spelt holds only the relative levels, for the error line.
  if (roaming.empty()) spelt = JoinPath(kPartner, "Dalvey");
  const std::string old = found.empty() ? spelt : found;
  m_log.Line("old_data_path " + old);
  if (found.empty() || !FileExists(old)) {
    m_log.Line("ERROR " + old + " not exist");
    return;
  }
  const std::string maker = EnsureFolder(roaming, kMaker);
  if (maker.empty()) return;
  const std::string product = EnsureFolder(maker, "Fennick");
  if (product.empty()) return;
  m_files.RemoveStrayCopies(product);
  // Copies only: the gateway keeps its files. A failed copy is logged by the step.
  (void)m_files.CopyMatchingFiles(old, "*.xml", product, false);
  (void)m_files.CopyMatchingFiles(old, "*.xml.old", product, false);
  CarryFile(old, "connection.zks", product, false);
  CarryFile(old, "connection.old.zks", product, false);
}

void CCarrover::FennickUpgradesFiles(const std::string& upgradeFolder,
                                     const std::string& sourceFolder) {
  const std::string upgrades = WithTrailingSep(ToSeparators(upgradeFolder));
  const std::string sources = WithTrailingSep(ToSeparators(sourceFolder));
  m_log.Line("upg_fennick_dir " + upgrades);
  m_log.Line("upg_src_dir " + sources);

  // An existing upgrade folder gets its outdated packages archived. A new one is created together
  // with its Archives folder, since there is nothing to archive yet.
  if (FileExists(upgrades)) {
    const SResolved archives = ResolveName(upgrades, kArchives);
    if (archives.ambiguous) {
      m_log.Line("ERROR " + archives.path + " not exist");
      return;
    }
    if (!FileExists(archives.path)) {
      m_log.Line("upg_fennick_dir not exist create");
      if (os::MakeFolder(archives.path) != os::EError::kNone) {
        m_log.Line("ERROR mkdir " + archives.path);
        return;
      }
    }
    if (!IsFolder(archives.path)) {
      m_log.Line("ERROR " + archives.path + " not exist");
      return;
    }
    // RemoveStrayCopies remembers folders by their exact text, so the form passed here decides
    // whether a later sweep of the same folder is skipped.
    m_files.RemoveStrayCopies(WithoutTrailingSep(upgrades));
    m_files.RemoveStrayCopies(archives.path);
    // Packages that the new set no longer has are kept in the archive before the new set
    // replaces the rest.
    std::vector<std::string> fresh, current;
    m_files.ListMatchingFiles(sources, kPackages, &fresh);
    m_files.ListMatchingFiles(upgrades, kPackages, &current);
    for (const std::string& name : current) {
      bool kept = false;
      // Names are compared without regard to case: "A.zkupg" in the sources keeps "a.ZKUPG" out of
      // the archive.
      for (const std::string& f : fresh) kept = kept || CompareNoCase(f, name);
      if (kept) continue;
      const SResolved target = ResolveName(archives.path, name);
      if (target.ambiguous) {
        m_log.Line("ERROR copy " + JoinPath(upgrades, name) + " => " + target.path);
        continue;
      }
      (void)m_files.CopyOneFile(JoinPath(upgrades, name), target.path, true);  // logs a failure
    }
  } else {
    m_log.Line("upg_fennick_dir not exist create");
    if (os::MakeFolder(WithoutTrailingSep(upgrades)) != os::EError::kNone) {
      m_log.Line("ERROR mkdir " + upgrades);
      return;
    }
    m_log.Line("upg_fennick_dir+UPG_ARCHIVES_DIR not exist create");
    // upgrades already ends with a separator, so plain concatenation gives upgrades/Archives.
    const std::string archives = upgrades + kArchives;
    if (os::MakeFolder(archives) != os::EError::kNone) {
      m_log.Line("ERROR mkdir " + archives);
      return;
    }
  }
  (void)m_files.CopyMatchingFiles(sources, kPackages, upgrades, true);  // logs a failure
}

}  // namespace carrover
