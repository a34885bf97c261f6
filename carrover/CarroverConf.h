// A product's key=value .conf file: read, never written.
#pragma once

#include <map>
#include <string>

#include "carrover/CarroverLog.h"

namespace carrover {

// Keys compared byte for byte, as stored; operator[] enters a missing key with an empty value.
using CSettingsMap = std::map<std::string, std::string>;

// The longest line taken, in characters without the line end. A longer line is skipped whole:
// cutting it would leave a shorter path, perhaps a parent of the folder meant.
inline constexpr size_t kMaxConfLine = 511;

// Reads folder + fileName into map: "KEY = value" lines (UTF-8; on Windows also the ANSI code
// page, see os::ConfLineText), %%NAME%% replaced by the map's value of NAME, separators in
// values written as the system's. A missing or unreadable file leaves the map as it is.
void ParseConfFile(CSettingsMap& map, const std::string& folder, const std::string& fileName,
                   CCarroverLog& log);

// One value: %%NAME%% references replaced, the result trimmed. Unknown names give an empty text
// and are entered into the map; without a closing "%%" the rest stays as it is.
std::string SubstituteValue(CSettingsMap& map, const std::string& text);

}  // namespace carrover
