// zorvik-simboard: makes a simulated board folder, so the server can be tried without a board.
//
//   zorvik-simboard create --root DIR --family pci|vxb --serial 0A0B0C0D --project FM_RDS
//                          [--name TEXT] [--period-us N]
//
// Exit codes: 0 made, 1 the folder could not be made, 2 bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zklib/platform/PlatformBoard.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Takes the stream so --help prints to stdout and errors print to stderr.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: zorvik-simboard create --root DIR --family pci|vxb --serial HEX "
               "--project NAME [--name TEXT] [--period-us N]\n"
               "  --root DIR       board root (default: $ZORVIK_BOARD_ROOT or /run/zorvik/boards)\n"
               "  --family F       pci or vxb\n"
               "  --serial HEX     serial number, 1 to 8 hexadecimal digits\n"
               "  --project NAME   project name, 1 to 12 characters (FM_RDS for RDS)\n"
               "  --name TEXT      board name, at most 32 characters\n"
               "  --period-us N    group period in microseconds, 1 to %u (default: 87579, the "
               "RDS rate)\n",
               zkplat::kSimBoardMaxPeriodUs);
}

// Returns the usage exit code, so callers can return Usage(...) directly.
int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "zorvik-simboard: %s\n", problem);
  PrintUsage(stderr);
  return kExitUsage;
}

// Accepts only plain decimal digits, so "+5", "-1" and " 5" are refused before conversion.
bool ParsePeriod(const char* text, uint32_t* value) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // More than seven digits is refused before strtoul, so conversion never sees a number too large
  // for it; the range check then bounds it to 1..kSimBoardMaxPeriodUs, so "0" fails.
  if (std::strlen(text) > 7) return false;
  const unsigned long v = std::strtoul(text, nullptr, 10);
  if (v < 1 || v > zkplat::kSimBoardMaxPeriodUs) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --help or -h counts only as the first argument.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (argc < 2 || std::strcmp(argv[1], "create") != 0) return Usage("the only command is create");

  zkplat::SimBoardSettings settings;
  bool haveFamily = false, haveSerial = false, haveProject = false;
  // Options come in pairs: i is advanced past each value, so every option needs one.
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    // Example: "create --root" alone ends here with "missing value after --root".
    if (i + 1 >= argc) return Usage(("missing value after " + option).c_str());
    const char* value = argv[++i];
    // A repeated option is not refused; its last value wins.
    if (option == "--root") {
      settings.root = value;
    } else if (option == "--family") {
      settings.family = value;
      haveFamily = true;
    } else if (option == "--serial") {
      if (!zkplat::ParseSimBoardSerial(value, &settings.serial))
        return Usage("--serial needs 1 to 8 hexadecimal digits");
      haveSerial = true;
    } else if (option == "--project") {
      settings.project = value;
      haveProject = true;
    } else if (option == "--name") {
      settings.name = value;
    } else if (option == "--period-us") {
      if (!ParsePeriod(value, &settings.periodUs)) return Usage("--period-us is out of range");
    } else {
      return Usage(("unknown option " + option).c_str());
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (!haveFamily || !haveSerial || !haveProject)
    return Usage("--family, --serial and --project are required");
  if (settings.family != "pci" && settings.family != "vxb")
    return Usage("--family must be pci or vxb");

  std::string folder, error;
  // CreateSimBoard reports the folder it made, or the reason it failed.
  if (!zkplat::CreateSimBoard(settings, &folder, &error)) {
    std::fprintf(stderr, "zorvik-simboard: %s\n", error.c_str());
    return kExitFailed;
  }
  // Only the folder goes to stdout, so a script can capture it as the tool's output.
  std::printf("%s\n", folder.c_str());
  return kExitOk;
}
