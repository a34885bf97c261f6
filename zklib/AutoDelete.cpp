/*
 * Destructor calls each entry's typed deleter on its stored address, then frees the list; removal
 * drops only the first matching entry.
 */
#include "zklib/AutoDelete.h"

CAutoDelete::~CAutoDelete() {
  for (const Entry& e : m_entries) e.deleter(e.address);
  m_entries.Free();
}

bool CAutoDelete::RemoveAddress(const void* address) {
  for (uint32_t i = 0; i < m_entries.GetCount(); ++i) {
    // Stops at the first match, so later registrations of the same address stay and still delete.
    if (m_entries[i].address == address) return m_entries.RemoveAt(i);
  }
  return false;
}
