// Host statistics of the simulated Mac. Memory comes from this Linux host's
// /proc/meminfo mapped onto the Mac's VM counters; CPU ticks and interface
// byte counters come from libstatgrab. All are real readings of this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/iokit.h"

namespace orvanite::platform::sim {

inline constexpr int HOST_VM_INFO64 = 4;
inline constexpr uint32_t HOST_VM_INFO64_COUNT = 38;  // 32-bit words

// The VM counters the collectors use, in pages.
struct VmStatistics64 {
  uint32_t free_count = 0;
  uint32_t wire_count = 0;
  uint32_t purgeable_count = 0;
  uint32_t compressor_page_count = 0;
  uint32_t external_page_count = 0;
  uint32_t internal_page_count = 0;
};

mach_port_t mach_host_self();
// Fails unless the flavor is HOST_VM_INFO64 and *count is at least
// HOST_VM_INFO64_COUNT.
kern_return_t host_statistics64(mach_port_t host, int flavor, VmStatistics64* info, uint32_t* count);
uint64_t vm_page_size();
// sysctlbyname for the one name read here, "hw.memsize"; 0 on success.
int sysctlbyname_u64(const char* name, uint64_t* value);

// The /proc/meminfo mapping, open for tests: fields in kB as Linux gives them.
struct LinuxMeminfo {
  uint64_t total_kb = 0, free_kb = 0, anon_kb = 0, shmem_kb = 0, cached_kb = 0,
           sunreclaim_kb = 0, kernel_stack_kb = 0, page_tables_kb = 0, zswap_kb = 0;
};
std::optional<LinuxMeminfo> parse_meminfo(const std::string& text);
VmStatistics64 vm_statistics_from(const LinuxMeminfo& m, uint64_t page_size);

struct InterfaceCounters {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};
std::vector<InterfaceCounters> network_interfaces();

// Cumulative processor ticks of the whole machine.
struct CpuTicks {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CpuTicks> cpu_ticks();

}  // namespace orvanite::platform::sim
