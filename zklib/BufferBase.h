// CBufferBase<T>: the growable array behind byte messages, element lists and pointer lists.
// Storage comes from malloc/realloc and grows to exactly the size asked for; it only shrinks
// where an operation says so. A buffer may instead be attached to caller storage, which it
// never reallocates nor frees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include "zklib/Log.h"

template <typename T>
class CBufferBase {
  // Elements are moved with realloc and memmove, so they must not need constructors.
  static_assert(std::is_trivially_copyable_v<T>, "CBufferBase holds trivially copyable types only");

 public:
  CBufferBase() = default;
  // Preallocates `capacity` elements; count stays 0.
  explicit CBufferBase(uint32_t capacity) { Realloc(capacity); }
  // Attaches caller storage of `capacity` elements, of which `count` are in use.
  CBufferBase(T* storage, uint32_t capacity, uint32_t count = 0) {
    Attach(storage, capacity, count);
  }
  // A copy (and the target of an assignment) always owns its storage.
  CBufferBase(const CBufferBase& other) { CopyAll(other); }
  CBufferBase& operator=(const CBufferBase& other) {
    if (this != &other) {
      m_count = 0;
      CopyAll(other);
    }
    return *this;
  }
  CBufferBase(CBufferBase&& other) noexcept { TakeFrom(other); }
  CBufferBase& operator=(CBufferBase&& other) noexcept {
    if (this != &other) {
      Free();
      TakeFrom(other);
    }
    return *this;
  }
  ~CBufferBase() { Free(); }

  T* GetData() { return m_data; }
  const T* GetData() const { return m_data; }
  uint32_t GetCount() const { return m_count; }
  uint32_t GetCapacity() const { return m_capacity; }
  bool IsOwned() const { return m_owned; }
  bool IsEmpty() const { return m_count == 0; }
  T& operator[](uint32_t index) { return m_data[index]; }
  const T& operator[](uint32_t index) const { return m_data[index]; }
  T* begin() { return m_data; }
  T* end() { return m_data + m_count; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_count; }

  // Makes room for n elements. Never shrinks. Fails (logged) on an attached buffer that is
  // too small or when the allocation fails; the old storage is then kept.
  bool Realloc(uint32_t n) {
    if (n <= m_capacity) return true;
    if (!m_owned) {
      LogError("CBufferBase<T>::Realloc called with attached buffer");
      return false;
    }
    if (!Grow(n)) {
      LogError("CBufferBase<T>::Realloc Failed to allocate buffer");
      return false;
    }
    return true;
  }

  // Appends one element.
  bool Add(const T& element) {
    if (m_count == UINT32_MAX) return false;
    const T copy = element;  // the element may live in our own storage
    if (!Realloc(m_count + 1)) return false;
    m_data[m_count++] = copy;
    return true;
  }

  // Appends `length` elements; a length <= 0 adds nothing. For byte buffers, -1 means the
  // strlen of the text, without its terminator.
  bool Append(const T* data, int length) {
    if (length == -1 && sizeof(T) == 1 && data != nullptr) {
      length = static_cast<int>(std::strlen(reinterpret_cast<const char*>(data)));
    }
    if (length <= 0) return true;
    if (data == nullptr) return false;
    return CopyFrom(data, static_cast<uint32_t>(length), m_count);
  }
  // Text form of Append for byte buffers that are not char buffers.
  template <typename U = T>
  requires(sizeof(U) == 1 && !std::is_same_v<U, char>) bool Append(const char* text,
                                                                   int length = -1) {
    return Append(reinterpret_cast<const T*>(text), length);
  }
  bool Append(const CBufferBase& other) {
    return Append(other.m_data, static_cast<int>(std::min<uint32_t>(other.m_count, INT32_MAX)));
  }

  // Copies `size` elements of `source` from `sourceOffset` to `destinationOffset`; size 0 means
  // the rest of the source. An owned destination grows as needed; elements between the old
  // count and destinationOffset are zeroed. Count becomes destinationOffset + size.
  bool CopyFrom(const CBufferBase& source, uint32_t sourceOffset = 0, uint32_t size = 0,
                uint32_t destinationOffset = 0) {
    const uint32_t sourceCount = source.m_count;
    if (size == 0) {
      if (sourceOffset >= sourceCount) {
        LogError("CBufferBase<T>::CopyFrom bad source offset");
        return false;
      }
      size = sourceCount - sourceOffset;
    } else if (sourceOffset > sourceCount || size > sourceCount - sourceOffset) {
      LogError("CBufferBase<T>::CopyFrom bad source size");
      return false;
    }
    return CopyFrom(source.m_data + sourceOffset, size, destinationOffset);
  }
  // Raw form: `size` elements from `data` (which may point into this buffer).
  bool CopyFrom(const T* data, uint32_t size, uint32_t destinationOffset = 0) {
    if (size > UINT32_MAX - destinationOffset) {
      LogError("CBufferBase<T>::CopyFrom bad source size");
      return false;
    }
    if (size != 0 && data == nullptr) return false;
    const uint32_t end = destinationOffset + size;
    if (end > m_capacity) {
      // A source inside our own storage would move with it: copy it aside first.
      const std::less<const T*> before;
      if (size != 0 && m_data != nullptr && !before(data, m_data) &&
          before(data, m_data + m_capacity)) {
        CBufferBase aside;
        if (!aside.CopyFrom(data, size, 0)) return false;
        return CopyFrom(aside.m_data, size, destinationOffset);
      }
      if (!m_owned) {
        LogError("CBufferBase<T>::CopyFrom to a too small attached buffer");
        return false;
      }
      if (!Grow(end)) {
        LogError("CBufferBase<T>::CopyFrom Alloc failed");
        return false;
      }
    }
    if (destinationOffset > m_count) {
      std::memset(static_cast<void*>(m_data + m_count), 0,
                  static_cast<size_t>(destinationOffset - m_count) * sizeof(T));
    }
    if (size != 0) {
      std::memmove(static_cast<void*>(m_data + destinationOffset), data,
                   static_cast<size_t>(size) * sizeof(T));
    }
    m_count = end;
    return true;
  }

  // Removes the element at `index`, moving the rest down, and shrinks owned storage to the
  // new count. A pointer element is left alone (see RemoveAtDelete).
  bool RemoveAt(uint32_t index) {
    if (index >= m_count) {
      LogError("CBufferBase<T>::RemoveAt bad index");
      return false;
    }
    std::memmove(static_cast<void*>(m_data + index), m_data + index + 1,
                 static_cast<size_t>(m_count - index - 1) * sizeof(T));
    --m_count;
    Shrink(m_count);
    return true;
  }
  // Pointer lists: deletes the element (through its virtual destructor, where it has one),
  // then removes it as RemoveAt does.
  template <typename U = T>
  requires std::is_pointer_v<U>
  bool RemoveAtDelete(uint32_t index) {
    if (index >= m_count) {
      LogError("CBufferBase<T>::RemoveAt bad index");
      return false;
    }
    delete m_data[index];
    return RemoveAt(index);
  }
  // Pointer lists: deletes every element and frees the storage.
  template <typename U = T>
  requires std::is_pointer_v<U>
  void DeleteAll() {
    for (uint32_t i = 0; i < m_count; ++i) delete m_data[i];
    Free();
  }

  // Inserts one element before `index` (index == count appends).
  bool InsertAt(uint32_t index, const T& element) {
    if (index > m_count || m_count == UINT32_MAX) return false;
    const T copy = element;
    if (!Realloc(m_count + 1)) return false;
    std::memmove(static_cast<void*>(m_data + index + 1), m_data + index,
                 static_cast<size_t>(m_count - index) * sizeof(T));
    m_data[index] = copy;
    ++m_count;
    return true;
  }
  // Index of the first element equal (bytewise for non-comparable types) to `element`, or -1.
  int64_t IndexOf(const T& element) const {
    for (uint32_t i = 0; i < m_count; ++i) {
      if (Equal(m_data[i], element)) return i;
    }
    return -1;
  }

  // Sets the count; growing zeroes the new elements.
  bool SetCount(uint32_t n) {
    if (!Realloc(n)) return false;
    if (n > m_count) {
      std::memset(static_cast<void*>(m_data + m_count), 0,
                  static_cast<size_t>(n - m_count) * sizeof(T));
    }
    m_count = n;
    return true;
  }
  // Forgets the elements, keeps the storage.
  void Clear() { m_count = 0; }
  // Frees owned storage (or lets go of attached storage); the buffer is then empty and owned.
  void Free() {
    if (m_owned) std::free(m_data);
    m_data = nullptr;
    m_count = 0;
    m_capacity = 0;
    m_owned = true;
  }
  // Uses caller storage from now on; the previous owned storage is freed.
  void Attach(T* storage, uint32_t capacity, uint32_t count = 0) {
    Free();
    m_data = storage;
    m_capacity = storage != nullptr ? capacity : 0;
    m_count = count <= m_capacity ? count : m_capacity;
    m_owned = false;
  }

 private:
  bool Grow(uint32_t n) {
    if (static_cast<size_t>(n) > SIZE_MAX / sizeof(T)) return false;
    void* p = std::realloc(static_cast<void*>(m_data), static_cast<size_t>(n) * sizeof(T));
    if (p == nullptr) return false;
    m_data = static_cast<T*>(p);
    m_capacity = n;
    return true;
  }
  // Releases owned storage beyond n elements; n == 0 frees it outright, since realloc to
  // zero bytes is not a portable way to free.
  void Shrink(uint32_t n) {
    if (!m_owned || n >= m_capacity) return;
    if (n == 0) {
      std::free(m_data);
      m_data = nullptr;
      m_capacity = 0;
      return;
    }
    void* p = std::realloc(static_cast<void*>(m_data), static_cast<size_t>(n) * sizeof(T));
    if (p == nullptr) return;  // keeping the larger block is harmless
    m_data = static_cast<T*>(p);
    m_capacity = n;
  }
  void CopyAll(const CBufferBase& other) {
    if (!m_owned) Free();
    m_count = 0;
    if (other.m_count != 0) CopyFrom(other.m_data, other.m_count, 0);
  }
  void TakeFrom(CBufferBase& other) {
    m_data = std::exchange(other.m_data, nullptr);
    m_count = std::exchange(other.m_count, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_owned = std::exchange(other.m_owned, true);
  }
  static bool Equal(const T& a, const T& b) {
    if constexpr (requires { a == b; }) {
      return a == b;
    } else {
      return std::memcmp(&a, &b, sizeof(T)) == 0;
    }
  }

  T* m_data = nullptr;
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
  bool m_owned = true;
};
