/*
 * Simulates IOKit for two services, AppleSMC and AppleSmartBattery. A process-wide Registry,
 * guarded by one mutex, hands out ids from a single counter for both matched services and opened
 * connections, records the kind behind each id, and counts opens and struct-method calls. A caller
 * matches a service, then either opens a connection on the SMC to call struct methods, which
 * smc_device handles, or reads the battery's properties as a binary property list. Releasing or
 * closing removes the entries.
 */
#include "platform/sim/iokit.h"

#include <plist/plist.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/sim/battery_source.h"
#include "platform/sim/smc_device.h"

namespace orvanite::platform::sim {
namespace {

using namespace os;

enum class ServiceKind { Smc, SmartBattery };

struct Registry {
  std::mutex mu;
  // Services and connections share this counter, which is pre-incremented, so the first id is
  // 0x1001 and ids are not reused.
  uint32_t next = 0x1000;
  std::unordered_map<io_object_t, ServiceKind> services;
  std::unordered_map<io_connect_t, ServiceKind> connections;
  uint64_t opens = 0;
  uint64_t calls = 0;
};

// A function-local static is constructed once, safely, on first use from any thread.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

size_t open_connection_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.connections.size();
}

uint64_t total_connection_opens() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.opens;
}

uint64_t total_struct_method_calls() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.calls;
}

}  // namespace orvanite::platform::sim

namespace orvanite::platform::os {

using sim::registry;
using sim::Registry;
using sim::ServiceKind;

std::optional<MatchingDictionary> io_service_matching(std::string_view class_name) {
  return MatchingDictionary{std::string(class_name)};
}

// Each successful match adds a new id, even for the same service, so every returned id needs its
// own io_object_release; 0 means no such service.
io_service_t io_service_get_matching_service(mach_port_t, std::optional<MatchingDictionary> m) {
  if (!m) return 0;
  ServiceKind kind;
  if (m->class_name == "AppleSMC" && sim::smc_present()) {
    kind = ServiceKind::Smc;
  } else if (m->class_name == "AppleSmartBattery" && sim::battery_present()) {
    kind = ServiceKind::SmartBattery;
  } else {
    return 0;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  io_object_t id = ++r.next;
  r.services.emplace(id, kind);
  return id;
}

kern_return_t io_registry_entry_get_registry_entry_id(io_object_t entry, uint64_t* entry_id) {
  if (!entry_id) return IO_RETURN_BAD_ARGUMENT;
  ServiceKind kind;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.services.find(entry);
    if (it == r.services.end()) return IO_RETURN_BAD_ARGUMENT;
    kind = it->second;
  }
  *entry_id = kind == ServiceKind::Smc ? sim::smc_identity() : 0x100000001ull;
  return KERN_SUCCESS;
}

kern_return_t io_object_release(io_object_t object) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Releasing an unknown id, or the same id twice, returns a bad-argument error.
  return r.services.erase(object) ? KERN_SUCCESS : IO_RETURN_BAD_ARGUMENT;
}

mach_port_t mach_task_self() { return 0x103; }

kern_return_t io_service_open(io_service_t service, mach_port_t owning_task, uint32_t type,
                              io_connect_t* connect) {
  if (!connect) return IO_RETURN_BAD_ARGUMENT;
  *connect = 0;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.services.find(service);
  // Only a matched SMC service can be opened, only for mach_task_self and type 0; *connect stays 0
  // on any failure.
  if (it == r.services.end() || it->second != ServiceKind::Smc) return IO_RETURN_BAD_ARGUMENT;
  if (owning_task != mach_task_self() || type != 0) return IO_RETURN_BAD_ARGUMENT;
  io_connect_t id = ++r.next;
  r.connections.emplace(id, ServiceKind::Smc);
  ++r.opens;
  *connect = id;
  return KERN_SUCCESS;
}

kern_return_t io_service_close(io_connect_t connect) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Closing removes only the connection; the service id stays until it is released.
  return r.connections.erase(connect) ? KERN_SUCCESS : IO_RETURN_BAD_ARGUMENT;
}

kern_return_t io_connect_call_struct_method(io_connect_t connect, uint32_t selector,
                                            const void* input, size_t input_size, void* output,
                                            size_t* output_size) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.connections.count(connect)) return IO_RETURN_BAD_ARGUMENT;
    // The call is counted even if the SMC method later fails, and the lock is dropped before the
    // SMC work runs.
    ++r.calls;
  }
  return sim::smc_struct_method(selector, input, input_size, output, output_size);
}

kern_return_t io_registry_entry_properties_binary_plist(io_service_t service, std::string* out) {
  if (!out) return IO_RETURN_BAD_ARGUMENT;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.services.find(service);
    if (it == r.services.end() || it->second != ServiceKind::SmartBattery) return IO_RETURN_BAD_ARGUMENT;
  }
  // The battery file is read after the lock is released; a missing file, or one that is not a
  // property list, gives IO_RETURN_NOT_FOUND.
  auto bytes = sim::battery_properties_binary();
  if (!bytes) return IO_RETURN_NOT_FOUND;
  *out = std::move(*bytes);
  return KERN_SUCCESS;
}

}  // namespace orvanite::platform::os
