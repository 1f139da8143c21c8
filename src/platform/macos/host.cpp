#include "platform/macos/host.h"

#include <plist/plist.h>

#include <cstdlib>

#include "platform/macos/battery_iokit.h"
#include "platform/macos/child_process.h"

namespace orvanite::platform::macos {

std::optional<std::string> cmd_stdout(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  auto run = run_child(argv);
  if (!run || run->exit_status != 0) return std::nullopt;
  std::string text = trim_whitespace(utf8_lossy(run->stdout_bytes));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> parse_model_name(std::string_view bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  auto first_dict = [](plist_t array) -> plist_t {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY || plist_array_get_size(array) == 0) return nullptr;
    plist_t first = plist_array_get_item(array, 0);
    return (first && plist_get_node_type(first) == PLIST_DICT) ? first : nullptr;
  };
  plist_t data_type = first_dict(root);
  if (!data_type) return std::nullopt;
  plist_t item = first_dict(plist_dict_get_item(data_type, "_items"));
  if (!item) return std::nullopt;
  for (const char* key : {"machine_name", "model_name"}) {
    plist_t v = plist_dict_get_item(item, key);
    if (!v || plist_get_node_type(v) != PLIST_STRING) continue;
    char* s = nullptr;
    plist_get_string_val(v, &s);
    std::string out = s ? s : "";
    std::free(s);
    return out;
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
  if (auto xml = cmd_stdout({"system_profiler", "SPHardwareDataType", "-xml"})) model = parse_model_name(*xml);
  id.model = model.value_or(id.modelId);
  return id;
}

const HostIdentity& host_identity() {
  static const HostIdentity HOST_IDENTITY = read_host_identity();
  return HOST_IDENTITY;
}

}  // namespace orvanite::platform::macos
