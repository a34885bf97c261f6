/*
 * Keeps one process-wide std::map from name to object pointer behind a single mutex, and every
 * CNameRegistry method holds that mutex for its whole call. Each call is atomic on its own, but a
 * Contains followed by an Add is not. The map's ordering is what makes Names return sorted
 * results.
 */
#include "zklib/NameRegistry.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, void*> names;
};

// Built on first use and never destroyed, so it serves static constructors and destructors.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool CNameRegistry::Add(const std::string& name, void* object) {
  if (name.empty()) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  // emplace leaves an existing entry untouched and reports false in .second, so a duplicate name
  // keeps its first object.
  return r.names.emplace(name, object).second;
}

bool CNameRegistry::Remove(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.names.erase(name) != 0;
}

bool CNameRegistry::Contains(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.names.count(name) != 0;
}

void* CNameRegistry::Find(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.names.find(name);
  // A name registered with a null object also yields null here, so only Contains tells it apart
  // from an absent name.
  return it == r.names.end() ? nullptr : it->second;
}

std::vector<std::string> CNameRegistry::Names() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  std::vector<std::string> out;
  out.reserve(r.names.size());
  for (const auto& entry : r.names) out.push_back(entry.first);
  return out;
}

size_t CNameRegistry::Count() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.names.size();
}

void CNameRegistry::Clear() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  r.names.clear();
}
