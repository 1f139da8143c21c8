#include "framework/managed_state.h"

#include <cxxabi.h>

#include <cstdlib>

namespace orvanite::framework {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

void StateRegistry::clear() {
  std::vector<Managed> order;
  {
    std::lock_guard lock(mutex_);
    order = order_;
  }
  // No lock is held while threads stop: they may look values up meanwhile.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (it->owner != nullptr) it->owner->stop_threads();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::shared_ptr<void> value;
    {
      std::lock_guard lock(mutex_);
      auto found = values_.find(it->type);
      if (found == values_.end()) continue;
      value = std::move(found->second);
      values_.erase(found);
      std::erase_if(order_, [&](const Managed& m) { return m.type == it->type; });
    }
    value.reset();  // outside the lock: a destructor may look other values up
  }
}

}  // namespace orvanite::framework
