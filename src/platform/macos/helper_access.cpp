/*
 * Decides which processes connected to the helper socket may change fan state. read_helper_config
 * reads the settings file, rejecting it unless it is a root-owned regular file that group and
 * others cannot write. access_rule passes the group name it yields to allowed_group_id, which
 * turns it into a gid. peer_may_change_fans then checks each connection's peer against that gid. A
 * rejected or empty setting leaves no gid, and then only root passes.
 */
#include "platform/macos/helper_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/macos/helper_line_io.h"

namespace orvanite::platform::macos {
namespace {

// Runs a reentrant database look-up (getgrnam_r, getpwuid_r) with a buffer
// that grows while the entry does not fit: a group with a long member list
// needs more than any fixed size.
template <class Lookup>
int with_growing_buffer(Lookup lookup) {
  // The buffer starts at 16 KiB and doubles, stopping at 64 MiB with whatever that attempt
  // returned, ERANGE included: at most 13 attempts.
  constexpr size_t LARGEST = size_t{64} << 20;
  for (size_t size = 16384;; size *= 2) {
    std::vector<char> buf(size);
    const int rc = lookup(buf);
    if (rc != ERANGE || size >= LARGEST) return rc;
  }
}

std::string_view trim(std::string_view s) {
  // Only spaces, tabs and carriage returns count, so a CRLF file's trailing "\r" is removed here.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The settings text: the last "allowed_group=" line counts. A "#" starts a
// comment anywhere, since no group name holds one.
std::string allowed_group_in(std::string_view text) {
  // Starting from the default means a file with no allowed_group line keeps it. "allowed_group="
  // with nothing after it sets the name empty, which later reads as root only.
  std::string group(DEFAULT_ALLOWED_GROUP);
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // With no further line feed this is the last line; emptying text ends the loop after it.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Example: "  allowed_group = staff  # ops" becomes "allowed_group = staff"; key and value are
    // then trimmed separately.
    line = trim(line.substr(0, line.find('#')));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == "allowed_group") group = std::string(trim(line.substr(eq + 1)));
  }
  return group;
}

std::optional<gid_t> numeric_gid(const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  // Only decimal digits are taken, with no sign or spaces, and the whole text must be used: "12a"
  // and "-1" give none, as does a value past the uint64_t range.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || p != end) return std::nullopt;
  // (gid_t)-1 means "no group" to the system calls.
  if (v >= std::numeric_limits<gid_t>::max()) return std::nullopt;
  return static_cast<gid_t>(v);
}

// Supplementary groups of a user as the group database lists them.
bool user_in_group(uid_t uid, gid_t primary, gid_t wanted) {
  std::string name;
  // getgrouplist needs a login name, so the uid is resolved first; an unknown uid or a failed
  // look-up denies.
  const int rc = with_growing_buffer([&](std::vector<char>& buf) {
    passwd pw{};
    passwd* found = nullptr;
    const int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (r == 0 && found) name = found->pw_name;
    return r;
  });
  if (rc != 0 || name.empty()) return false;
#ifdef __APPLE__
  std::vector<int> groups(64);
  int n = static_cast<int>(groups.size());
  // A negative result means the list did not fit; capacity doubles and n is reset to it. The
  // primary gid goes in as the base group.
  while (::getgrouplist(name.c_str(), static_cast<int>(primary), groups.data(), &n) < 0) {
    groups.resize(groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  // Only the first n entries were filled, so the search stops there.
  return std::find(groups.begin(), groups.begin() + n, static_cast<int>(wanted)) !=
         groups.begin() + n;
#else
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) {
    // When the call reports a count larger than the buffer, that count is used; otherwise the size
    // doubles.
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                           : groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  return std::find(groups.begin(), groups.begin() + n, wanted) != groups.begin() + n;
#endif
}

}  // namespace

HelperConfig read_helper_config(const std::string& path) {
  // A missing file (ENOENT) returns this unchanged: default group, no complaint.
  HelperConfig config{std::string(DEFAULT_ALLOWED_GROUP), {}};
  // Emptying the group makes access_rule fall back to root only; the reason goes into the start-up
  // lines.
  const auto ignore = [&](const std::string& why) {
    config.allowed_group.clear();
    config.ignored = fmt::format("ignoring {}: {}", path, why);
    return config;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Any other open failure, such as EACCES, rejects the file instead of using the default.
    if (errno == ENOENT) return config;
    return ignore(os_error_text(errno));
  }
  // Judged on what was opened, not on the path, which may change meanwhile.
  struct stat st{};
  std::string why;
  // The checks run in order and only the first failure is reported.
  if (::fstat(fd, &st) != 0) {
    why = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != 0) {
    why = fmt::format("owned by uid {}, not by root", st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "writable by group or others";
  }
  std::string text;
  if (why.empty()) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // EINTR retries; a read error records its reason and ends the loop, as end of file (0) does.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = os_error_text(errno);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // An error after a partial read rejects the whole file, so no partial text is parsed.
  if (!why.empty()) return ignore(why);
  config.allowed_group = allowed_group_in(text);
  return config;
}

std::optional<gid_t> allowed_group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::optional<gid_t> gid;
  const int rc = with_growing_buffer([&](std::vector<char>& buf) {
    group grp{};
    group* found = nullptr;
    const int r = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
    if (r == 0 && found) gid = found->gr_gid;
    return r;
  });
  // The text is read as a decimal gid only when no group has that name or the look-up failed, e.g.
  // "20" means gid 20 unless a group is named "20".
  if (rc == 0 && gid) return gid;
  // A name takes precedence over a number, as for chown.
  return numeric_gid(name);
}

AccessRule access_rule(const HelperConfig& config) {
  AccessRule rule;
  // An ignored file has an empty group, so its rule always ends in "root only" after this line.
  if (!config.ignored.empty()) rule.lines.push_back(config.ignored);
  rule.gid = allowed_group_id(config.allowed_group);
  if (rule.gid) {
    rule.lines.push_back(fmt::format("allowed group: {}", config.allowed_group));
    return rule;
  }
  // An empty name means root only was chosen on purpose, so no "no group named" line is printed.
  if (!config.allowed_group.empty()) {
    rule.lines.push_back(fmt::format("no group named {}", config.allowed_group));
  }
  rule.lines.push_back("root only");
  return rule;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return PeerCredentials{uid, gid};
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.uid, cred.gid};
#endif
}

bool peer_may_change_fans(int fd, std::optional<gid_t> allowed_gid) {
  const auto peer = peer_credentials(fd);
  if (!peer) return false;
  // Root passes whatever the group; with no allowed gid, nobody else does.
  if (peer->uid == 0) return true;
  if (!allowed_gid) return false;
  if (peer->gid == *allowed_gid) return true;
#ifndef __APPLE__
  // The peer process's own supplementary groups, as they were at connect.
  std::vector<gid_t> groups(64);
  socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  // The first try has room for 64 groups. On ERANGE, size holds the bytes needed, so the buffer is
  // resized and the call made once more.
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(size / sizeof(gid_t));
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  }
  if (rc == 0) {
    // size now holds the bytes written, so the vector is cut to the groups returned.
    groups.resize(size / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), *allowed_gid) != groups.end();
  }
#endif
  // The group database is used on macOS, and elsewhere when the socket could not report the peer's
  // groups.
  return user_in_group(peer->uid, peer->gid, *allowed_gid);
}

}  // namespace orvanite::platform::macos
