/*
 * Builds the host identity by running command-line tools and reading the model name from the
 * system profiler's property list, then keeps one copy per process. host_identity fills the shared
 * HOST_IDENTITY under a once flag and only then sets a ready flag with release ordering, so
 * host_identity_if_ready can hand out that same object once its contents are visible, without
 * blocking or starting any tool.
 */
#include "platform/macos/host.h"

#include <plist/plist.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/macos/child_process.h"
#include "platform/macos/property_list.h"

namespace orvanite::platform::macos {

std::optional<std::string> cmd_stdout(const std::vector<std::string>& argv) {
  // An empty argument list gives none without starting a child.
  if (argv.empty()) return std::nullopt;
  return answered_text(run_child(argv));
}

std::optional<std::string> parse_model_name(std::string_view bytes) {
  PlistPtr owned = parse_property_list(bytes);
  plist_t root = owned.get();
  // Gives an array's first element only when it is a dictionary; a null node, a non-array, an
  // empty array or a non-dictionary first element all give null.
  auto first_dict = [](plist_t array) -> plist_t {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY || plist_array_get_size(array) == 0) return nullptr;
    plist_t first = plist_array_get_item(array, 0);
    return (first && plist_get_node_type(first) == PLIST_DICT) ? first : nullptr;
  };
  plist_t data_type = first_dict(root);
  if (!data_type) return std::nullopt;
  plist_t item = first_dict(plist_dict_get_item(data_type, "_items"));
  if (!item) return std::nullopt;
  // "machine_name" wins; "model_name" is read only when plist_string gives nothing for the first
  // key.
  for (const char* key : {"machine_name", "model_name"}) {
    plist_t v = plist_dict_get_item(item, key);
    if (auto name = plist_string(v)) return name;
  }
  return std::nullopt;
}

HostIdentity read_host_identity() {
  HostIdentity id;
  auto name = cmd_stdout({"scutil", "--get", "ComputerName"});
  if (!name) name = cmd_stdout({"hostname"});
  id.hostname = name.value_or("Mac");
  id.modelId = cmd_stdout({"sysctl", "-n", "hw.model"}).value_or("Unknown");
  std::optional<std::string> model;
  // When the profiler prints nothing or its output has no name, model stays empty and falls back
  // to modelId.
  if (auto xml = cmd_stdout({"system_profiler", "SPHardwareDataType", "-xml"})) model = parse_model_name(*xml);
  id.model = model.value_or(id.modelId);
  return id;
}

namespace {

std::once_flag HOST_IDENTITY_ONCE;
HostIdentity HOST_IDENTITY;
std::atomic<bool> HOST_IDENTITY_READY{false};

}  // namespace

const HostIdentity& host_identity() {
  std::call_once(HOST_IDENTITY_ONCE, [] {
    HOST_IDENTITY = read_host_identity();
    // This release store pairs with the acquire load in host_identity_if_ready, so a reader that
    // sees true also sees the filled HOST_IDENTITY.
    HOST_IDENTITY_READY.store(true, std::memory_order_release);
  });
  return HOST_IDENTITY;
}

const HostIdentity* host_identity_if_ready() {
  return HOST_IDENTITY_READY.load(std::memory_order_acquire) ? &HOST_IDENTITY : nullptr;
}

}  // namespace orvanite::platform::macos
