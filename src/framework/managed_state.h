// Shared application state, one value per type, looked up by type.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/fatal.h"

namespace orvanite::framework {

// The readable name of a type, as the compiler spells it ("orvanite::SettingsState").
std::string type_name(const std::type_info& type);

// Managed state that runs threads of its own. When the application ends, the
// registry calls stop_threads on every such value before it destroys any
// value; the call returns once the value's threads have ended, so no thread
// outlives what it uses. Called once, but a second call must do no harm.
class ThreadOwner {
 public:
  virtual ~ThreadOwner() = default;
  virtual void stop_threads() = 0;
};

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  ~StateRegistry() { clear(); }

  // Stores the value unless one of that type is already managed; returns
  // whether it was stored. Values live until clear().
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    ThreadOwner* owner = nullptr;
    if constexpr (std::is_base_of_v<ThreadOwner, T>) owner = value.get();
    std::lock_guard lock(mutex_);
    const std::type_index type(typeid(T));
    if (!values_.try_emplace(type, value).second) return false;
    order_.push_back({type, owner});
    return true;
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

  // The end of the application's state: first every value's threads stop,
  // newest value first, while every value can still be looked up; then the
  // values go, newest first. Call it while the application handle still
  // answers, since the threads being stopped may still use it.
  void clear();

 private:
  struct Managed {
    std::type_index type;
    ThreadOwner* owner;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<Managed> order_;  // in the order managed
};

}  // namespace orvanite::framework
