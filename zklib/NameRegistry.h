// A process-wide registry of names, each with an optional object pointer, kept sorted.
#pragma once

#include <string>
#include <vector>

class CNameRegistry {
 public:
  // False when the name is empty or already registered (the entry is then unchanged).
  static bool Add(const std::string& name, void* object = nullptr);
  // False when the name was not registered.
  static bool Remove(const std::string& name);
  static bool Contains(const std::string& name);
  // The object stored with the name; null when absent.
  static void* Find(const std::string& name);
  // All names in sorted order.
  static std::vector<std::string> Names();
  static size_t Count();
  static void Clear();
};
