/*
 * Serves the simulated SMC user client from a key table shared through a memory-mapped file in the
 * state directory. The profile's smc.keys is parsed once per profile, and its keys seed the file
 * whenever its header does not match that profile. Each structure-method call takes the process
 * mutex and then the file lock, lets prepare reset the table if needed and advance the fans, looks
 * up the key and carries out key-info, read or write. Writes go straight into the mapping, so
 * every process using the same state directory reads them next.
 */
#include "platform/sim/smc_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/profile.h"
#include "platform/sim/smc_keys.h"

namespace orvanite::platform::sim {
namespace {

constexpr char MAGIC[8] = {'O', 'R', 'V', 'S', 'M', 'C', '0', '1'};
// Fixed capacity of the mapped file; a profile with more keys is treated as having no SMC.
constexpr uint32_t MAX_KEYS = 1024;

// Header of the mapped file; prepare rebuilds the table when magic, profile_hash or count do not
// fit.
struct StateHeader {
  char magic[8] = {};
  uint64_t profile_hash = 0;
  uint32_t count = 0;
  uint32_t reserved = 0;
  int64_t last_advance_ns = 0;
  int64_t load_sample_ns = 0;
  double load = 0;
};

struct StateFile {
  StateHeader header;
  SmcKeyEntry keys[MAX_KEYS];
};

struct ProfileKeys {
  bool present = false;
  uint64_t hash = 0;
  std::vector<SmcKeyEntry> keys;
};

// Folds each byte into h by xor and then multiply; the default argument is the starting value.
uint64_t fnv1a(std::string_view s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in nanoseconds; it keeps last_advance_ns and load_sample_ns in the shared file.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Profiles do not change while a process runs: parse each one once.
const ProfileKeys& profile_keys() {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ProfileKeys>> cache;
  // Cached per profile id, so switching ORVANITE_SIM_PROFILE within a process parses the new
  // profile.
  std::string id = profile_id();
  std::lock_guard lock(mu);
  auto& slot = cache[id];
  if (!slot) {
    slot = std::make_unique<ProfileKeys>();
    if (auto text = profile_file("smc.keys")) {
      auto parsed = parse_smc_keys(*text);
      // A parse error is reported once and leaves the profile without an SMC; a table over
      // MAX_KEYS does so silently.
      if (!parsed.error.empty()) {
        std::fprintf(stderr, "orvanite-sim: %s: %s\n", id.c_str(), parsed.error.c_str());
      } else if (parsed.keys.size() <= MAX_KEYS) {
        slot->present = true;
        slot->keys = std::move(parsed.keys);
        // Seeded with the hash of the profile id, so the same text under another id gets a
        // different hash and makes prepare reset the shared table.
        slot->hash = fnv1a(*text, fnv1a(id));
      }
    }
  }
  return *slot;
}

// One mapping per state directory per process. The in-process mutex orders
// threads; flock orders processes (it is per open file, so threads alone
// would not exclude each other).
struct Mapping {
  int fd = -1;
  StateFile* state = nullptr;
  std::mutex mu;
};

// On failure the slot stays empty, so a later call tries to open the file again.
Mapping* mapping_for(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Mapping>> maps;
  std::lock_guard lock(mu);
  auto& slot = maps[dir];
  if (slot) return slot.get();
  std::string path = dir + "/smc.state";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0666);  // whoever creates it, root and the user both write it
  // Sizing the file to StateFile zero-fills a new one, and its empty magic then makes prepare seed
  // it.
  if (::ftruncate(fd, sizeof(StateFile)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  slot = std::make_unique<Mapping>();
  slot->fd = fd;
  slot->state = static_cast<StateFile*>(p);
  return slot.get();
}

class Locked {
 public:
  // The mutex is taken before flock and released after it, because members are destroyed after the
  // destructor body.
  explicit Locked(Mapping& m) : m_(m), lock_(m.mu) { ::flock(m_.fd, LOCK_EX); }
  ~Locked() { ::flock(m_.fd, LOCK_UN); }
  StateFile& state() { return *m_.state; }

 private:
  Mapping& m_;
  std::lock_guard<std::mutex> lock_;
};

// The machine's load as the automatic fan curve sees it: the one-minute load
// average per processor of this host.
double host_load() {
  double one = 0;
  // Without a readable /proc/loadavg the load counts as 0, leaving automatic fans at their
  // minimum.
  if (FILE* f = std::fopen("/proc/loadavg", "re")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? one / static_cast<double>(cpus) : 0.0;
}

// Must run under Locked. Reseeds the shared table from the profile when it is unformatted, belongs
// to another profile or has a corrupt count, then moves the fans on by the time since the last
// advance.
void prepare(StateFile& s, const ProfileKeys& pk) {
  if (std::memcmp(s.header.magic, MAGIC, sizeof MAGIC) != 0 || s.header.profile_hash != pk.hash ||
      s.header.count > MAX_KEYS) {
    s = StateFile{};
    std::memcpy(s.header.magic, MAGIC, sizeof MAGIC);
    s.header.profile_hash = pk.hash;
    s.header.count = static_cast<uint32_t>(pk.keys.size());
    std::copy(pk.keys.begin(), pk.keys.end(), s.keys);
    s.header.last_advance_ns = now_ns();
  }
  int64_t now = now_ns();
  int64_t since = now - s.header.last_advance_ns;
  // Fans move in steps of at least 50 ms; finer steps would only cost time.
  if (since < 50'000'000 && since >= 0) return;
  // The load is sampled at most once a second, e.g. calls every 200 ms reuse it for five advances.
  if (now - s.header.load_sample_ns >= 1'000'000'000 || now < s.header.load_sample_ns) {
    s.header.load = host_load();
    s.header.load_sample_ns = now;
  }
  std::vector<SmcKeyEntry> keys(s.keys, s.keys + s.header.count);
  // Works on a copy so advance_fans can use its vector interface; e.g. 200 ms since the last step
  // gives dt 0.2.
  advance_fans(keys, since > 0 ? since / 1e9 : 0.0, s.header.load);
  std::copy(keys.begin(), keys.end(), s.keys);
  s.header.last_advance_ns = now;
}

// Binary search, relying on keys sorted by ascending code as parse_smc_keys leaves them and
// prepare copies them.
SmcKeyEntry* lookup(StateFile& s, uint32_t key) {
  SmcKeyEntry* end = s.keys + s.header.count;
  SmcKeyEntry* it = std::lower_bound(s.keys, end, key,
                                     [](const SmcKeyEntry& e, uint32_t k) { return e.key < k; });
  return (it != end && it->key == key) ? it : nullptr;
}

uint32_t get_u32(const uint8_t* b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}

void put_u32(uint8_t* b, size_t off, uint32_t v) { std::memcpy(b + off, &v, 4); }

// Offsets in the parameter block.
constexpr size_t OFF_KEY = 0, OFF_DATA_SIZE = 28, OFF_DATA_TYPE = 32, OFF_ATTRIBUTES = 36,
                 OFF_RESULT = 40, OFF_COMMAND = 42, OFF_BYTES = 48;
// Command byte values read from OFF_COMMAND.
constexpr uint8_t CMD_READ = 5, CMD_WRITE = 6, CMD_KEY_INFO = 9;

}  // namespace

bool smc_present() { return profile_keys().present; }

uint64_t smc_identity() { return profile_keys().hash; }

int32_t smc_struct_method(uint32_t selector, const void* input, size_t input_size, void* output,
                          size_t* output_size) {
  // Any selector but 2 is rejected before the arguments are checked.
  if (selector != 2) return SMC_CALL_UNSUPPORTED;
  if (!input || input_size != SMC_BLOCK_SIZE || !output || !output_size ||
      *output_size < SMC_BLOCK_SIZE)
    return SMC_CALL_BAD_ARGUMENT;
  const ProfileKeys& pk = profile_keys();
  if (!pk.present) return SMC_CALL_NO_DEVICE;
  Mapping* m = mapping_for(state_dir());
  if (!m) return SMC_CALL_NO_DEVICE;

  // Input is copied and output is built locally and written only on success, so errors leave the
  // caller's output untouched and input and output may share a buffer.
  uint8_t in[SMC_BLOCK_SIZE];
  std::memcpy(in, input, SMC_BLOCK_SIZE);
  uint8_t out[SMC_BLOCK_SIZE] = {};
  uint32_t key = get_u32(in, OFF_KEY);
  uint8_t command = in[OFF_COMMAND];
  put_u32(out, OFF_KEY, key);

  {
    Locked locked(*m);
    StateFile& s = locked.state();
    prepare(s, pk);
    SmcKeyEntry* e = lookup(s, key);
    // An unknown key is reported before the command is looked at.
    if (!e) return SMC_CALL_NOT_FOUND;
    switch (command) {
      case CMD_KEY_INFO:
        put_u32(out, OFF_DATA_SIZE, e->size);
        put_u32(out, OFF_DATA_TYPE, e->type);
        // Writable keys get a different attribute byte from read-only ones.
        out[OFF_ATTRIBUTES] = e->writable ? 0xC0 : 0x80;
        break;
      case CMD_READ: {
        uint32_t n = get_u32(in, OFF_DATA_SIZE);
        // A read may ask for fewer bytes than the key holds, but between 1 and both the key size
        // and SMC_MAX_DATA.
        if (n == 0 || n > SMC_MAX_DATA || n > e->size) return SMC_CALL_BAD_ARGUMENT;
        put_u32(out, OFF_DATA_SIZE, n);
        std::memcpy(out + OFF_BYTES, e->bytes, n);
        break;
      }
      case CMD_WRITE: {
        // The root check comes first, so a non-root caller gets NOT_PRIVILEGED even with a bad
        // size; a write must then match the key size exactly.
        if (::geteuid() != 0) return SMC_CALL_NOT_PRIVILEGED;
        uint32_t n = get_u32(in, OFF_DATA_SIZE);
        if (n != e->size || n == 0 || n > SMC_MAX_DATA) return SMC_CALL_BAD_ARGUMENT;
        if (!e->writable) return SMC_CALL_NOT_PRIVILEGED;
        // Stored into the mapping itself, so other processes see it at their next call.
        std::memcpy(e->bytes, in + OFF_BYTES, n);
        break;
      }
      default:
        return SMC_CALL_UNSUPPORTED;
    }
  }
  // Result byte 0 tells the caller the command succeeded.
  out[OFF_RESULT] = 0;
  std::memcpy(output, out, SMC_BLOCK_SIZE);
  *output_size = SMC_BLOCK_SIZE;
  return SMC_CALL_OK;
}

}  // namespace orvanite::platform::sim
