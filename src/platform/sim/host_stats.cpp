/*
 * Answers the simulated Mac's host-statistics calls from this Linux machine. A memory reading goes
 * read_meminfo, then parse_meminfo, then vm_statistics_from, and reads /proc/meminfo afresh on
 * each call. CPU ticks and interface counters come from libstatgrab, initialised once by
 * statgrab_init. statfs_blocks passes the volume query straight to statfs.
 */
#include "platform/sim/host_stats.h"

#include <fcntl.h>
#include <statgrab.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace orvanite::platform::sim {
namespace {

// call_once makes sg_init run a single time, even when several threads ask for statistics at once.
void statgrab_init() {
  static std::once_flag once;
  std::call_once(once, [] { sg_init(1); });
}

// Converts kB to pages and clamps the result to the 32-bit field; for example, 8 kB with 4096-byte
// pages gives 8*1024/4096 = 2.
uint32_t pages(uint64_t kb, uint64_t page_size) {
  uint64_t p = kb * 1024 / page_size;
  return p > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(p);
}

}  // namespace

std::optional<LinuxMeminfo> parse_meminfo(const std::string& text) {
  // Called on every memory reading: a plain scan, no streams.
  LinuxMeminfo m;
  // any becomes true once a line has a number after its colon; text without one, or without a
  // nonzero MemTotal, yields none.
  bool any = false;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!eol) eol = end;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', eol - p));
    if (colon) {
      std::string_view name(p, colon - p);
      char* num_end = nullptr;
      // strtoull skips the blanks after the colon and stops at " kB"; when there are no digits,
      // num_end stays at colon + 1.
      unsigned long long value = std::strtoull(colon + 1, &num_end, 10);
      if (num_end != colon + 1) {
        any = true;
        // Names not listed here are passed over, and a name that is repeated keeps its last value.
        if (name == "MemTotal") m.total_kb = value;
        else if (name == "MemFree") m.free_kb = value;
        else if (name == "AnonPages") m.anon_kb = value;
        else if (name == "Shmem") m.shmem_kb = value;
        else if (name == "Cached") m.cached_kb = value;
        else if (name == "SUnreclaim") m.sunreclaim_kb = value;
        else if (name == "KernelStack") m.kernel_stack_kb = value;
        else if (name == "PageTables") m.page_tables_kb = value;
        else if (name == "Zswap") m.zswap_kb = value;
      }
    }
    p = eol + 1;
  }
  if (!any || m.total_kb == 0) return std::nullopt;
  return m;
}

// Anonymous and shared memory is what the Mac calls internal (app) memory;
// unreclaimable kernel memory is wired; zswap plays the compressor's part.
// Linux has no purgeable memory.
os::VmStatistics64 vm_statistics_from(const LinuxMeminfo& m, uint64_t page_size) {
  os::VmStatistics64 v;
  v.free_count = pages(m.free_kb, page_size);
  v.internal_page_count = pages(m.anon_kb + m.shmem_kb, page_size);
  // Shmem is already counted as internal memory, so it is taken out of Cached here, floored at 0;
  // Cached 1000 and Shmem 200 give 800 kB.
  v.external_page_count = pages(m.cached_kb > m.shmem_kb ? m.cached_kb - m.shmem_kb : 0, page_size);
  v.wire_count = pages(m.sunreclaim_kb + m.kernel_stack_kb + m.page_tables_kb, page_size);
  v.compressor_page_count = pages(m.zswap_kb, page_size);
  v.purgeable_count = 0;
  return v;
}

namespace {

std::optional<LinuxMeminfo> read_meminfo() {
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Reads until read returns 0 or an error, doubling the buffer whenever it fills, then trims the
  // buffer to the bytes actually read.
  std::string text(8192, '\0');
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return parse_meminfo(text);
}

}  // namespace
}  // namespace orvanite::platform::sim

namespace orvanite::platform::os {

// host_statistics64 rejects any host port other than the one returned here.
mach_port_t mach_host_self() { return 0x203; }

uint64_t vm_page_size() {
  long p = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf gives 0, which host_statistics64 turns into KERN_FAILURE instead of dividing
  // by it.
  return p > 0 ? static_cast<uint64_t>(p) : 0;
}

kern_return_t host_statistics64(mach_port_t host, int flavor, VmStatistics64* info, uint32_t* count) {
  // *count must hold at least HOST_VM_INFO64_COUNT; on success it is set to exactly that value.
  if (host != mach_host_self() || flavor != HOST_VM_INFO64 || !info || !count ||
      *count < HOST_VM_INFO64_COUNT)
    return IO_RETURN_BAD_ARGUMENT;
  auto m = sim::read_meminfo();
  uint64_t page = vm_page_size();
  if (!m || page == 0) return KERN_FAILURE;
  *info = sim::vm_statistics_from(*m, page);
  *count = HOST_VM_INFO64_COUNT;
  return KERN_SUCCESS;
}

int sysctlbyname_u64(const char* name, uint64_t* value) {
  // Only "hw.memsize" is answered, as MemTotal in kB times 1024 bytes; any other name returns -1.
  if (!name || !value || std::string(name) != "hw.memsize") return -1;
  auto m = sim::read_meminfo();
  if (!m) return -1;
  *value = m->total_kb * 1024;
  return 0;
}

std::vector<InterfaceCounters> network_interfaces() {
  sim::statgrab_init();
  std::vector<InterfaceCounters> out;
  size_t n = 0;
  // The _r call returns a buffer owned by the caller, which is freed with sg_free_stats_buf below.
  sg_network_io_stats* stats = sg_get_network_io_stats_r(&n);
  if (!stats) return out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // A null interface name becomes an empty string.
    out.push_back({stats[i].interface_name ? stats[i].interface_name : "", stats[i].rx, stats[i].tx});
  }
  sg_free_stats_buf(stats);
  return out;
}

std::optional<CpuTicks> cpu_ticks() {
  sim::statgrab_init();
  size_t n = 0;
  sg_cpu_stats* s = sg_get_cpu_stats_r(&n);
  if (!s) return std::nullopt;
  std::optional<CpuTicks> out;
  if (n > 0) {
    // Waiting for I/O is idle time, as the Mac counts it.
    uint64_t idle = s[0].idle + s[0].iowait;
    // Busy ticks are total minus idle, floored at 0; total 1000, idle 700 and iowait 100 give busy
    // 200.
    out = CpuTicks{s[0].total > idle ? s[0].total - idle : 0, s[0].total};
  }
  sg_free_stats_buf(s);
  return out;
}

// This host's own volumes: statfs has a true counterpart here.
int statfs_blocks(const char* path, VolumeBlocks* out) {
  if (!path || !out) return -1;
  struct statfs st{};
  // f_bavail is the count of blocks free to unprivileged users.
  if (::statfs(path, &st) != 0) return -1;
  *out = VolumeBlocks{st.f_blocks, static_cast<uint64_t>(st.f_bsize), st.f_bavail};
  return 0;
}

}  // namespace orvanite::platform::os
