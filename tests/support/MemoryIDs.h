#pragma once
// An in-memory property-name dictionary for tests: letter case aside (ASCII), a new name gets
// one more than the largest id held. Names can be made to fail, ids can be preset.
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "values/IIDs.h"

namespace TestSupport {

class MemoryIDs final : public Z::Props::IIDs {
 public:
  uint32_t GetID(const char* name, uint16_t* id) override {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string key = Fold(name);
    if (refused_.count(key) != 0) return 23;
    auto found = ids_.find(key);
    if (found != ids_.end()) {
      *id = found->second;
      return 0;
    }
    const uint16_t next = names_.empty() ? 1 : static_cast<uint16_t>(names_.rbegin()->first + 1);
    ids_[key] = next;
    names_[next] = name;
    *id = next;
    return 0;
  }
  uint32_t GetName(uint16_t id, const char** name) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = names_.find(id);
    if (found == names_.end()) return 3;
    *name = found->second.c_str();
    return 0;
  }

  // Gives a name a chosen id (the largest id decides the next new one).
  void Preset(const std::string& name, uint16_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    ids_[Fold(name.c_str())] = id;
    names_[id] = name;
  }
  // GetID of this name fails with 23 from now on, as a failing store would.
  void Refuse(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    refused_.insert(Fold(name.c_str()));
  }
  // Forgets an id, as another dictionary would not know it.
  void Forget(uint16_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = names_.find(id);
    if (found == names_.end()) return;
    ids_.erase(Fold(found->second.c_str()));
    names_.erase(found);
  }
  size_t Size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return names_.size();
  }

 private:
  static std::string Fold(const char* name) {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }

  mutable std::mutex lock_;
  std::map<std::string, uint16_t> ids_;
  std::map<uint16_t, std::string> names_;
  std::set<std::string> refused_;
};

}  // namespace TestSupport
