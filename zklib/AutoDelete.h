// CAutoDelete: deletes, when it goes out of scope, the objects that registered pointer
// variables point to at that moment. A variable still null then (say, a thread that was
// never made) is skipped, so a pointer may be registered before its object exists.
#pragma once

#include <cstdint>

#include "zklib/BufferBase.h"

class CAutoDelete {
 public:
  CAutoDelete() = default;
  ~CAutoDelete();
  CAutoDelete(const CAutoDelete&) = delete;
  CAutoDelete& operator=(const CAutoDelete&) = delete;

  // Registers the address of a pointer variable; the object is deleted through T's
  // destructor (virtual for class hierarchies such as CObject's).
  template <typename T>
  bool Add(T** pointer) {
    if (pointer == nullptr) return false;
    return m_entries.Add(Entry{pointer, &DeleteAs<T>});
  }
  // Forgets the first registration of this address; false when there is none.
  template <typename T>
  bool Remove(T** pointer) {
    return RemoveAddress(pointer);
  }
  // Forgets every registration without deleting anything.
  void RemoveAll() { m_entries.Free(); }
  uint32_t GetCount() const { return m_entries.GetCount(); }

 private:
  struct Entry {
    void* address;  // a T** in disguise
    void (*deleter)(void* address);
  };
  template <typename T>
  static void DeleteAs(void* address) {
    delete *static_cast<T**>(address);  // null is skipped by delete itself
  }
  bool RemoveAddress(const void* address);

  CBufferBase<Entry> m_entries;
};
