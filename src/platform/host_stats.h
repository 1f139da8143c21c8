// The seam to the operating system, the kernel's statistics of the host:
// memory (sysctl "hw.memsize", the page size, host_statistics64 with its VM
// counters), processor ticks, network interface byte counters, and the block
// counts of a mounted volume (statfs). See src/platform/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/iokit.h"

namespace orvanite::platform::os {

inline constexpr int HOST_VM_INFO64 = 4;
inline constexpr uint32_t HOST_VM_INFO64_COUNT = 38;  // 32-bit words of vm_statistics64

// The counters of vm_statistics64 that the collectors use, in pages.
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

// Every network interface with its cumulative received and transmitted bytes.
struct InterfaceCounters {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};
std::vector<InterfaceCounters> network_interfaces();

// Cumulative processor ticks of the whole machine: busy, and busy plus idle.
struct CpuTicks {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CpuTicks> cpu_ticks();

// statfs of a mounted volume: its size in blocks, the block size, and the
// blocks available to an unprivileged user. 0 on success.
struct VolumeBlocks {
  uint64_t blocks = 0;
  uint64_t block_size = 0;
  uint64_t available_blocks = 0;
};
int statfs_blocks(const char* path, VolumeBlocks* out);

}  // namespace orvanite::platform::os
