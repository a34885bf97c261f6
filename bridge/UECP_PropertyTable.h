// The control server's property keys: which member of CUECP_DecoderZK renders each key's value
// as a key=value line (the notifier) and which one parses and applies a received value (the
// applier). The table is read by the decoder for registration, the push after a login, the
// notifications after a data-set switch and the dispatch of received lines.
#pragma once

#include <cstdint>

class CUECP_DecoderZK;

struct UECP_PropertyInfo {
  using Notifier = bool (CUECP_DecoderZK::*)();
  using Applier = bool (CUECP_DecoderZK::*)(const char* key, const char* value);

  // The UECP message element the property belongs to; 0 ends the table.
  uint8_t m_mec;
  // One key, or several joined by '|' with no blanks.
  const char* m_keys;
  Notifier m_notify;  // null in apply-only rows
  Applier m_apply;
};

inline constexpr int kUECP_PropertyRows = 33;

// The rows in order, then an all-zero end row. Filled by InitUECP_PropertyTable.
extern UECP_PropertyInfo UECP_PropertyTable[kUECP_PropertyRows + 1];

// Fills the table; safe to call more than once and from several threads (the decoder's
// constructor calls it, so a table is never read empty).
void InitUECP_PropertyTable();
