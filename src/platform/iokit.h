// The seam to the operating system, IOKit and Mach: service matching, registry
// properties and the user-client call. The collectors in platform/macos make
// these calls and no others of the kind; one implementation is linked in
// (src/platform/README.md). Names follow the Mac's calls in snake case;
// handles are plain numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanite::platform::os {

using kern_return_t = int32_t;
using io_object_t = uint32_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = uint32_t;
using mach_port_t = uint32_t;

// Return codes, as the kernel gives them.
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t IO_RETURN_NO_DEVICE = static_cast<int32_t>(0xE00002C0);
inline constexpr kern_return_t IO_RETURN_NOT_PRIVILEGED = static_cast<int32_t>(0xE00002C1);
inline constexpr kern_return_t IO_RETURN_BAD_ARGUMENT = static_cast<int32_t>(0xE00002C2);
inline constexpr kern_return_t IO_RETURN_UNSUPPORTED = static_cast<int32_t>(0xE00002C7);
inline constexpr kern_return_t IO_RETURN_NOT_FOUND = static_cast<int32_t>(0xE00002F0);
inline constexpr mach_port_t IO_MAIN_PORT_DEFAULT = 0;

// A matching dictionary: the class a service must be of.
struct MatchingDictionary {
  std::string class_name;
};

// IOServiceMatching: none when no dictionary can be made.
std::optional<MatchingDictionary> io_service_matching(std::string_view class_name);
// IOServiceGetMatchingService. Consumes the dictionary; 0 when no service
// matches. The caller releases what it gets.
io_service_t io_service_get_matching_service(mach_port_t main_port,
                                             std::optional<MatchingDictionary> matching);
kern_return_t io_object_release(io_object_t object);
// IORegistryEntryGetRegistryEntryID: a number naming the registry entry, the
// same for as long as the entry lives.
kern_return_t io_registry_entry_get_registry_entry_id(io_object_t entry, uint64_t* entry_id);

mach_port_t mach_task_self();
// IOServiceOpen, IOServiceClose and IOConnectCallStructMethod of a user client.
kern_return_t io_service_open(io_service_t service, mach_port_t owning_task, uint32_t type,
                              io_connect_t* connect);
kern_return_t io_service_close(io_connect_t connect);
kern_return_t io_connect_call_struct_method(io_connect_t connect, uint32_t selector,
                                            const void* input, size_t input_size, void* output,
                                            size_t* output_size);

// The service's registry properties (IORegistryEntryCreateCFProperties)
// serialised as a binary property list, version 1.0, as
// CFPropertyListCreateData gives them.
kern_return_t io_registry_entry_properties_binary_plist(io_service_t service, std::string* out);

}  // namespace orvanite::platform::os
