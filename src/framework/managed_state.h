// Shared application state, one value per type, looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "framework/fatal.h"

namespace orvanite::framework {

// The readable name of a type, as the compiler spells it ("orvanite::SettingsState").
std::string type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Stores the value unless one of that type is already managed; returns
  // whether it was stored. Values live as long as the registry.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  T* try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Missing state is a programming error: it ends the process.
  template <class T>
  T& state() const {
    if (T* value = try_state<T>()) return *value;
    fatal("state() called before manage() for " + type_name(typeid(T)));
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace orvanite::framework
