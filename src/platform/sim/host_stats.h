// The simulated Mac's host statistics (platform/host_stats.h). Memory comes
// from this Linux host's /proc/meminfo mapped onto the Mac's VM counters; CPU
// ticks and interface byte counters come from libstatgrab; volumes from
// statfs. All are real readings of this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/host_stats.h"

namespace orvanite::platform::sim {

// The /proc/meminfo mapping, open for tests: fields in kB as Linux gives them.
struct LinuxMeminfo {
  uint64_t total_kb = 0, free_kb = 0, anon_kb = 0, shmem_kb = 0, cached_kb = 0,
           sunreclaim_kb = 0, kernel_stack_kb = 0, page_tables_kb = 0, zswap_kb = 0;
};
std::optional<LinuxMeminfo> parse_meminfo(const std::string& text);
os::VmStatistics64 vm_statistics_from(const LinuxMeminfo& m, uint64_t page_size);

}  // namespace orvanite::platform::sim
