/*
 * Exercises the updater from version ordering and signature checks to package install and the
 * networked check, download and install flow. TestKey writes public keys and signatures in
 * minisign's file layout with libsodium, make_package builds gzip'd tar packages with libarchive,
 * and LoopbackServer serves fixed routes from a background thread so checks and downloads stay on
 * this machine. Install tests snapshot a directory with tree_of before and after, then inject a
 * failure, or kill a forked child, at each step through the hook install_archive takes. A killed
 * install must be undone when the next Updater is built on the same directory.
 */
#include "framework/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace orvanite;
using namespace orvanite::framework;

namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is trimmed to strlen
  // afterwards.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
// Encodes the text's bytes; the key and signature files are encoded twice, once per line and once
// whole.
std::string b64(const std::string& text) { return b64(std::vector<std::uint8_t>(text.begin(), text.end())); }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A minisign key pair made for the test.
struct TestKey {
  // Ed25519 public and secret keys from libsodium.
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // Random key id, written into the public key and into each signature so a verifier can tell
  // which key signed.
  std::uint8_t id[8];

  TestKey() {
    // libsodium must be initialised before keys or random bytes are drawn; failing that the test
    // process aborts.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  // Base64 of the public-key file, as the configuration carries it.
  std::string public_key() const {
    // The key line is the two-byte algorithm tag, the 8-byte id and the 32-byte key, base64'd as
    // the file's second line; the whole file is then base64'd again.
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), pk, pk + sizeof pk);
    return b64(fmt::format("untrusted comment: minisign public key\n{}\n", b64(line)));
  }

  // Base64 of a signature file over data (prehashed, as minisign writes it).
  std::string sign(const std::vector<std::uint8_t>& data, const std::string& trusted = "timestamp:1\tfile:pkg.tar.gz",
                   const std::string& written_comment = "") const {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    // Signs the 64-byte BLAKE2b hash of the data instead of the data, the prehashed mode that the
    // "ED" tag on the line marks.
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    std::uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    std::vector<std::uint8_t> line{'E', 'D'};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    // The global signature covers the data signature followed by the trusted comment, so editing
    // the comment breaks it.
    std::vector<std::uint8_t> global_msg(sig, sig + sizeof sig);
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::uint8_t global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
    // written_comment lets the file show a different trusted comment from the one signed, which
    // the "edited trusted comment" case uses.
    return b64(fmt::format("untrusted comment: signature\n{}\ntrusted comment: {}\n{}\n", b64(line),
                           written_comment.empty() ? trusted : written_comment,
                           b64(std::vector<std::uint8_t>(global, global + sizeof global))));
  }
};

// One entry of a test package: a file unless the type says otherwise.
struct Entry {
  std::string path;
  // File data for regular files and the link target for symlinks; other types ignore it.
  std::string content;
  unsigned type = AE_IFREG;
  unsigned perm = 0755;
};

// A gzip'd tar of the given entries (files: path and content), in order.
std::vector<std::uint8_t> make_package(const std::vector<Entry>& entries) {
  // Writes into a fixed 1 MiB buffer; used tracks the bytes written and the vector is trimmed to
  // it at the end.
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (auto& entry : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entry.path.c_str());
    archive_entry_set_filetype(e, entry.type);
    archive_entry_set_perm(e, entry.perm);
    if (entry.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(entry.content.size()));
    if (entry.type == AE_IFLNK) archive_entry_set_symlink(e, entry.content.c_str());
    // Character and block devices get a device number so they are written as real device entries.
    if (entry.type == AE_IFCHR || entry.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    archive_write_header(a, e);
    // Only regular files carry data after their header.
    if (entry.type == AE_IFREG) archive_write_data(a, entry.content.data(), entry.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the gzip stream, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}


std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  // mkdtemp replaces the six X's with a unique suffix and creates the directory.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvanite-updater-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Errors go into the error_code, so the destructor never throws.
    fs::remove_all(path, ec);
  }
};

// Everything under a directory, links not followed: path -> kind, mode and
// content (or link target). Two equal trees are byte-identical.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // lstat reports a link itself rather than its target, matching "links not followed".
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The octal mode holds file type bits as well as permissions, so a change of kind or
    // permission alters the entry.
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode)) what += "-> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) what += read_text(p);
    // Keys are relative to root, so snapshots of one directory taken before and after compare
    // directly.
    out[p.lexically_relative(root).string()] = what;
  }
  return out;
}

// The installed program of the install tests, with a file the package does
// not touch and a link.
void make_old_tree(const fs::path& dir) {
  fs::create_directories(dir / "lib" / "plugins");
  std::ofstream(dir / "orvanite") << "old program";
  fs::permissions(dir / "orvanite", fs::perms(0755));
  std::ofstream(dir / "lib" / "libcore.so") << "old core";
  std::ofstream(dir / "lib" / "plugins" / "tray.so") << "old tray";
  std::ofstream(dir / "resources.pak") << "old resources";
  std::ofstream(dir / "user-notes.txt") << "kept";
  // The target is relative, so the link points at the program in the same directory; install tests
  // expect it kept as is.
  fs::create_symlink("orvanite", dir / "orvanite-link");
}

// A release that replaces the program, its library directory and its
// resources, and adds a file.
std::vector<std::uint8_t> new_release() {
  return make_package({{"orvanite", "new program"},
                       {"lib/libcore.so", "new core"},
                       {"lib/libextra.so", "new extra"},
                       {"resources.pak", "new resources"},
                       {"share/help.txt", "help"}});
}

// A loopback HTTP/1.0 server with fixed routes. It serves until destroyed,
// and stops by itself after a bounded number of requests or 30 s.
class LoopbackServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    // False omits the Content-Length header, so the client learns the body's end only when the
    // connection closes.
    bool with_length = true;
    std::shared_ptr<const std::vector<std::uint8_t>> large = {};  // served instead of body, without a copy
  };

  explicit LoopbackServer(std::map<std::string, Route> routes) : routes_(std::move(routes)) {
    // The address is zero-initialised, so port 0 lets the kernel choose a free port, read back by
    // getsockname.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after fd_ and port_ are set.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The serve loop checks stop_ between 50 ms polls, so join waits at most for the request in
    // progress.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends after 32 connections, a stop request or 30 s, so a test that goes wrong cannot hang on
    // the thread.
    for (int served = 0; served < 32 && !stop_ && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{fd_, POLLIN, 0};
      // A short poll lets stop_ and the deadline be rechecked while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++served;
      std::string request;
      char buf[4096];
      // Reads until the blank line that ends the headers, giving up after 2 s of silence or when
      // the client closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The path is the text after the four characters "GET " up to the next space: "GET /latest
      // HTTP/1.0" gives "/latest".
      std::string path = request.size() > 4 ? request.substr(4, request.find(' ', 4) - 4) : "";
      auto it = routes_.find(path);
      // Paths with no route get the fixed 404 reply.
      const Route& r = it == routes_.end() ? not_found_ : it->second;
      const char* body = r.large ? reinterpret_cast<const char*>(r.large->data()) : r.body.data();
      const std::size_t body_size = r.large ? r.large->size() : r.body.size();
      // The reason phrase is fixed; only the status number varies by route.
      std::string head = fmt::format("HTTP/1.0 {} X\r\n", r.status);
      // Without the length, the client reads until the close below ends the body.
      if (r.with_length) head += fmt::format("Content-Length: {}\r\n", body_size);
      head += "Connection: close\r\n\r\n";
      // Small writes, so the client sees several chunks. A client that stops
      // reading ends the response (no SIGPIPE).
      auto send_all = [c](const char* data, std::size_t size, std::size_t chunk) {
        for (std::size_t off = 0; off < size;) {
          ssize_t n = ::send(c, data + off, std::min(chunk, size - off), MSG_NOSIGNAL);
          if (n <= 0) return false;
          off += static_cast<std::size_t>(n);
        }
        return true;
      };
      // The body goes only after the whole header was sent; large bodies go in 64 KiB pieces,
      // small ones in 1 KiB pieces.
      if (send_all(head.data(), head.size(), 1024)) send_all(body, body_size, r.large ? 65536 : 1024);
      ::close(c);
    }
  }

  std::map<std::string, Route> routes_;
  const Route not_found_{404, "not found"};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a release JSON with one package, for linux-x86_64; size is taken as Json so a test can
// give a value that is not a number.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     std::optional<Json> size = std::nullopt) {
  Json package{{"url", url}, {"signature", signature}};
  if (size) package["size"] = *size;
  return Json{{"version", version},
              {"notes", "  Faster fans  "},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"mandatory", true},
              {"platforms", {{"linux-x86_64", package}}}}
      .dump();
}

// A kilobyte count from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  // Finds the line starting with "Field:" and parses the number after it; stol skips the padding
  // and stops before " kB", and -1 means the field is missing.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts a new peak of the resident size at the current size; false when the
// system does not allow it.
bool reset_peak_rss() {
  // Writing 5 to clear_refs asks the Linux kernel to reset the peak resident size (VmHWM) to the
  // current one.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  // False where the file cannot be written or VmHWM is not reported; the memory check is then
  // skipped.
  return out.good() && status_kb("VmHWM") >= 0;
}

}  // namespace

// Numeric pre-release parts compare as numbers (9 before 30), a release outranks its pre-releases,
// numeric parts rank below alphanumeric ones, build metadata is ignored, and a two-part version or
// a word gives no ordering at all.
TEST(UpdaterVersions, SemanticPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"0.1.0-alpha.9", "0.1.0-alpha.30", -1}, {"0.1.0", "0.1.0-alpha.30", 1},  {"0.2.0", "0.10.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},    {"1.0.0-alpha.1", "1.0.0-beta", -1}, {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0+build.5", "1.0.0", 0},           {"1.0", "1.0.0", std::nullopt},    {"latest", "1.0.0", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(compare_semantic_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdaterSignature, AcceptsOnlyTheKeysOwnSignatureOfTheseBytes) {
  TestKey key, other;
  auto data = bytes_of("package bytes");
  auto tampered = bytes_of("package bytez");
  // Same key id as `key`, but signed by another secret key.
  TestKey impostor;
  // Copying the id gets the impostor past the key id check, so it fails on the signature itself.
  std::copy(key.id, key.id + 8, impostor.id);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string signature;
    std::string pubkey;
    std::string error;  // "" when accepted
  } cases[] = {
      {"good", data, key.sign(data), key.public_key(), ""},
      {"tampered data", tampered, key.sign(data), key.public_key(), "the update signature does not match the package"},
      {"other key id", data, other.sign(data), key.public_key(), "the update was signed with another key"},
      {"forged", data, impostor.sign(data), key.public_key(), "the update signature does not match the package"},
      {"edited trusted comment", data, key.sign(data, "timestamp:1", "timestamp:2"), key.public_key(),
       "the update signature's trusted comment does not match"},
      {"no signature", data, "", key.public_key(), "the update has no signature"},
      {"garbage signature", data, b64("hello\nworld\n"), key.public_key(), "the update signature is malformed"},
      {"no key", data, key.sign(data), "", "the updater pubkey is not set"},
  };
  for (auto& c : cases) {
    auto s = verify_minisign(c.data, c.signature, c.pubkey);
    // Every case checks the exact error text, or the empty string for acceptance.
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.error) << c.name;
  }
}

TEST(UpdaterInstall, ReplacesFilesAndDirectoriesOfTheProgram) {
  TempDir dir;
  fs::create_directories(dir.path / "lib");
  std::ofstream(dir.path / "orvanite") << "old program";
  std::ofstream(dir.path / "lib" / "stale.txt") << "stale";
  std::ofstream(dir.path / "keep.txt") << "user file";

  // The "./" prefix is accepted and the entry lands in lib.
  auto package = make_package({{"orvanite", "new program"}, {"./lib/data.txt", "data"}});
  auto installed = install_archive(package, dir.path);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_text(dir.path / "orvanite"), "new program");
  EXPECT_EQ(read_text(dir.path / "lib" / "data.txt"), "data");
  EXPECT_FALSE(fs::exists(dir.path / "lib" / "stale.txt"));  // the directory was swapped whole
  EXPECT_EQ(read_text(dir.path / "keep.txt"), "user file");
  // No entry starting with the staging prefix may remain in the install directory.
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".orvanite-update-", 0), std::string::npos) << "staging left behind";
}

TEST(UpdaterInstall, RefusesUnsafePackagesAndUnwritableTargets) {
  TempDir dir;
  fs::create_directories(dir.path / "app");
  std::ofstream(dir.path / "app" / "orvanite") << "old program";

  // "../evil" would leave the install directory; the whole package is refused and even its valid
  // entry is not installed.
  auto escaping = make_package({{"orvanite", "new"}, {"../evil", "x"}});
  auto s = install_archive(escaping, dir.path / "app");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the update package holds an unsafe path ../evil");
  EXPECT_FALSE(fs::exists(dir.path / "evil"));
  EXPECT_EQ(read_text(dir.path / "app" / "orvanite"), "old program");

  auto not_archive = install_archive(bytes_of("not an archive at all"), dir.path / "app");
  EXPECT_FALSE(not_archive.ok());
  EXPECT_EQ(read_text(dir.path / "app" / "orvanite"), "old program");

  // A target directory that does not exist is reported as not writable.
  auto missing = install_archive(make_package({{"orvanite", "new"}}), dir.path / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), fmt::format("cannot install the update: {} is not writable", (dir.path / "absent").string()));
}

TEST(UpdaterFlow, ChecksDownloadsVerifiesAndInstallsOverLoopback) {
  TestKey key;
  auto package = make_package({{"orvanite", std::string(5000, 'n')}});
  std::string pkg_text(package.begin(), package.end());
  LoopbackServer server({
      {"/pkg.tar.gz", {200, pkg_text, true}},
      {"/pkg-nolength.tar.gz", {200, pkg_text, false}},
  });
  std::string sig = key.sign(package);
  LoopbackServer manifests({
      {"/latest", {200, manifest("v0.1.0-alpha.31", server.url("/pkg.tar.gz"), sig, Json(package.size()))}},
      {"/same", {200, manifest("0.1.0-alpha.30", server.url("/pkg.tar.gz"), sig)}},
  });
  TempDir dir;
  std::ofstream(dir.path / "orvanite") << "old";
  // Endpoints are tried in order: the first answers 404, and the check still finds the release at
  // the second.
  UpdaterConfig config{true, false, {manifests.url("/missing"), manifests.url("/latest")}, key.public_key()};
  Updater updater(config, "0.1.0-alpha.30", "linux-x86_64", dir.path);

  auto checked = updater.check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  const Update& u = **checked;
  // The manifest's leading "v" is dropped from the version.
  EXPECT_EQ(u.version, "0.1.0-alpha.31");
  EXPECT_EQ(u.current_version, "0.1.0-alpha.30");
  EXPECT_EQ(u.body, "  Faster fans  ");
  EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.raw_json.at("mandatory"), true);
  // The size comes from the manifest's package entry.
  EXPECT_EQ(u.size, std::optional<std::uint64_t>(package.size()));

  std::vector<DownloadEvent> events;
  auto bytes = updater.download(u, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto held = bytes->bytes();
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(*held, package);
  // Events arrive as one Started, one or more Progress, then Finished; the Progress chunk lengths
  // must add up to the package size.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, package.size());

  // install takes the downloaded package and writes its program file over the old one.
  auto installed = updater.install(u, *bytes);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_text(dir.path / "orvanite"), std::string(5000, 'n'));

  // Without a length the download still starts, just with no total.
  Update nolength = u;
  nolength.url = server.url("/pkg-nolength.tar.gz");
  events.clear();
  ASSERT_TRUE(updater.download(nolength, [&](const DownloadEvent& e) { events.push_back(e); }).ok());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, std::nullopt);

  // "localhost" counts as this machine too.
  std::string by_name = manifests.url("/latest").replace(7, 9, "localhost");
  auto named =
      Updater(UpdaterConfig{true, false, {by_name}, key.public_key()}, "0.1.0-alpha.30", "linux-x86_64", dir.path).check();
  ASSERT_TRUE(named.ok()) << by_name << ": " << named.error();
  EXPECT_TRUE(named->has_value());

  UpdaterConfig same{true, false, {manifests.url("/same")}, key.public_key()};
  // A manifest carrying the running version answers ok with no update.
  auto none = Updater(same, "0.1.0-alpha.30", "linux-x86_64", dir.path).check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST(UpdaterFlow, TamperedPackageIsNeverInstalled) {
  TestKey key;
  auto package = make_package({{"orvanite", "new program"}});
  auto evil = make_package({{"orvanite", "evil program"}});
  LoopbackServer server({{"/pkg.tar.gz", {200, std::string(evil.begin(), evil.end())}}});
  TempDir dir;
  std::ofstream(dir.path / "orvanite") << "old";
  Updater updater(UpdaterConfig{true, false, {}, key.public_key()}, "0.1.0", "linux-x86_64", dir.path);
  Update u;
  u.version = "0.2.0";
  u.url = server.url("/pkg.tar.gz");
  u.signature = key.sign(package);  // the signature of the genuine package

  // The download checks the signature and refuses the served bytes.
  auto bytes = updater.download(u, {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "the update signature does not match the package");
  // install verifies the bytes again, so bytes that never went through download are refused too,
  // as is an empty signature.
  auto installed = updater.install(u, evil);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "the update signature does not match the package");
  Update unsigned_update = u;
  unsigned_update.signature = "";
  EXPECT_FALSE(updater.install(unsigned_update, evil).ok());
  EXPECT_EQ(read_text(dir.path / "orvanite"), "old");
}

TEST(UpdaterFlow, CheckFailuresNameTheirCause) {
  TestKey key;
  // "/bad" has no version string, "/other-platform" only a linux-x86_64 package, "/bad-size" gives
  // the size as a string, and "/huge" is 2 MiB of spaces, twice the manifest bound.
  LoopbackServer server({{"/bad", {200, "{\"version\": 3}"}},
                         {"/other-platform", {200, manifest("9.0.0", "x", "y")}},
                         {"/bad-size", {200, manifest("9.0.0", "x", "y", Json("big"))}},
                         {"/huge", {200, std::string(std::size_t{2} << 20, ' ')}}});
  struct Case {
    const char* name;
    UpdaterConfig config;
    std::string error;
  } cases[] = {
      {"no key", {true, false, {server.url("/bad")}, ""}, "the updater pubkey is not set"},
      {"no endpoint", {true, false, {}, key.public_key()}, "no updater endpoint is configured"},
      {"404", {true, false, {server.url("/gone")}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: the server answered with HTTP status 404"},
      {"bad manifest", {true, false, {server.url("/bad")}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: the release JSON has no version"},
      {"plain http off this machine", {true, false, {"http://updates.example.invalid/latest"}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: updater endpoint "
       "http://updates.example.invalid/latest must use https"},
      // Names that only look like this machine go to DNS: not loopback.
      {"a name that starts like a loopback address", {true, false, {"http://127.relsec.invalid/pkg"}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: updater endpoint "
       "http://127.relsec.invalid/pkg must use https"},
      {"a name under localhost", {true, false, {"http://localhost.relsec.invalid/pkg"}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: updater endpoint "
       "http://localhost.relsec.invalid/pkg must use https"},
      {"an address next to loopback", {true, false, {"http://[::2]/pkg"}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: updater endpoint http://[::2]/pkg must use https"},
      {"a size that is not a byte count", {true, false, {server.url("/bad-size")}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: the release JSON's package size for linux-x86_64 is "
       "not a byte count"},
      {"a manifest past its bound", {true, false, {server.url("/huge")}, key.public_key()},
       "Could not fetch a valid release JSON from the remote: the release JSON is larger than 1048576 bytes; its "
       "download was stopped"},
  };
  for (auto& c : cases) {
    // Each updater gets a nonexistent install directory, since only check runs.
    auto r = Updater(c.config, "0.1.0", "linux-x86_64", "/nonexistent").check();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The same manifest fails for a platform it has no package for.
  auto wrong_platform =
      Updater(UpdaterConfig{true, false, {server.url("/other-platform")}, key.public_key()}, "0.1.0", "linux-riscv", "/x")
          .check();
  ASSERT_FALSE(wrong_platform.ok());
  EXPECT_EQ(wrong_platform.error(),
            "Could not fetch a valid release JSON from the remote: the release JSON has no package for linux-riscv");
}

TEST(UpdaterFlow, DownloadsStopAtTheirBoundAndNeverHoldThePackageInMemory) {
  TestKey key;
  // 64 MiB of 'x', shared with the server routes without a copy.
  auto big = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{64} << 20, std::uint8_t{'x'});
  std::string big_sig = key.sign(*big);
  LoopbackServer server({{"/with-length", {200, "", true, big}}, {"/without-length", {200, "", false, big}}});
  Updater updater(UpdaterConfig{true, false, {}, key.public_key()}, "0.1.0", "linux-x86_64", "/nonexistent");
  // Measuring memory needs a resettable peak; where that is unavailable the memory assertion below
  // is skipped.
  const bool rss_measured = reset_peak_rss();
  struct Case {
    const char* path;
    std::optional<std::uint64_t> declared;
    std::string error;  // "" when the download succeeds
  } cases[] = {
      // Refused as soon as the length is announced.
      {"/with-length", std::uint64_t{1} << 20,
       "the update package is larger than the 1048576 bytes its release declares; the download was stopped"},
      // Stopped in the middle of the body.
      {"/without-length", std::uint64_t{1} << 20,
       "the update package is larger than the 1048576 bytes its release declares; the download was stopped"},
      // Within the cap that holds when the release declares nothing.
      {"/without-length", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} declared {}", c.path, c.declared ? std::to_string(*c.declared) : "nothing"));
    Update u;
    u.version = "0.2.0";
    u.url = server.url(c.path);
    u.signature = big_sig;
    u.size = c.declared;
    std::uint64_t received = 0;
    const long rss_before = status_kb("VmRSS");
    // Resetting the peak here makes VmHWM reflect this download alone.
    if (rss_measured) reset_peak_rss();
    auto got = updater.download(u, [&](const DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::Progress) received += e.chunk_length;
    });
    // Growth is the peak during the download minus the resident size just before it.
    const long peak_growth_kb = status_kb("VmHWM") - rss_before;
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->size(), big->size());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      // Progress must never report more than the declared size, so the stop comes at or before the
      // bound.
      EXPECT_LE(received, *c.declared);
    }
    // The 64 MiB never pass through memory.
    if (rss_measured) {
      // 16 MiB is a quarter of the package, so holding it whole would exceed the bound.
      EXPECT_LT(peak_growth_kb, 16 * 1024);
    }
  }
}

// An application that ends cancels its updater: a download waiting on a
// server that never answers ends at once, and later transfers never start.
TEST(UpdaterFlow, CancelEndsATransferUnderWayAndRefusesLaterOnes) {
  TestKey key;
  // A socket that accepts connections but never writes a reply.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

  Updater updater(UpdaterConfig{true, false, {base + "/latest.json"}, key.public_key()}, "0.1.0", "linux-x86_64",
                  "/nonexistent");
  Update u;
  u.version = "0.2.0";
  u.url = base + "/package.tar.gz";
  u.signature = key.sign(bytes_of("never sent"));
  std::optional<Result<Package>> got;
  std::thread downloading([&] { got.emplace(updater.download(u, {})); });
  // accept returns only once the download has connected, so cancel arrives while it waits for a
  // reply.
  const int connection = ::accept(silent, nullptr, nullptr);  // the transfer is under way
  updater.cancel();
  downloading.join();
  ASSERT_GE(connection, 0);
  ASSERT_FALSE(got->ok());
  // The cancelled download ends with the shared cancellation text rather than a timeout.
  EXPECT_EQ(got->error(), UPDATER_CANCELLED_TEXT);

  // Cancelling lasts: later check and download calls fail at once with the same text.
  auto checked = updater.check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), UPDATER_CANCELLED_TEXT);
  auto again = updater.download(u, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), UPDATER_CANCELLED_TEXT);
  ::close(connection);
  ::close(silent);
}

TEST(UpdaterInstall, AFailureAtAnyStepLeavesTheOldTreeByteIdentical) {
  const auto package = new_release();
  int steps = 0;
  // Each pass fails at one more hook call; the first pass whose failure index is never reached
  // installs fully, and that index is the number of steps.
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fmt::format("failing at step {}", fail_at));
    TempDir dir;
    make_old_tree(dir.path);
    const auto before = tree_of(dir.path);
    int calls = 0;
    // The hook runs before each step with its name and entry; failing at call fail_at stops the
    // install there.
    auto installed = install_archive(package, dir.path, [&](std::string_view step, const std::string& entry) -> Status {
      if (calls++ == fail_at) return err(fmt::format("injected failure before {} {}", step, entry));
      return ok_status();
    });
    if (installed.ok()) {
      steps = fail_at;
      // Every entry of the release in place, the rest of the directory kept.
      auto after = tree_of(dir.path);
      EXPECT_EQ(read_text(dir.path / "orvanite"), "new program");
      EXPECT_EQ(read_text(dir.path / "lib" / "libcore.so"), "new core");
      EXPECT_EQ(read_text(dir.path / "lib" / "libextra.so"), "new extra");
      EXPECT_FALSE(fs::exists(dir.path / "lib" / "plugins"));
      EXPECT_EQ(read_text(dir.path / "resources.pak"), "new resources");
      EXPECT_EQ(read_text(dir.path / "share" / "help.txt"), "help");
      EXPECT_EQ(after.at("user-notes.txt"), before.at("user-notes.txt"));
      EXPECT_EQ(after.at("orvanite-link"), before.at("orvanite-link"));
      for (auto& [path, what] : after) EXPECT_NE(path.rfind(".orvanite-update-", 0), 0u) << path;
      break;
    }
    EXPECT_NE(installed.error().find("injected failure"), std::string::npos) << installed.error();
    // The error must name both the injected cause and the rollback.
    EXPECT_NE(installed.error().find("the program was left as it was"), std::string::npos) << installed.error();
    // After any failed step the tree, modes and contents included, matches the snapshot.
    EXPECT_EQ(tree_of(dir.path), before);
    // Bounds the loop should an install never finish.
    ASSERT_LT(fail_at, 100);
  }
  // Four entries replaced (set aside, then put in place), one added.
  EXPECT_EQ(steps, 7);
}

TEST(UpdaterInstall, ACrashAtAnyStepIsUndoneAtTheNextStart) {
  const auto package = new_release();
  // Seven steps, as the failure test counts; each run kills the install just before one of them.
  for (int crash_at = 0; crash_at < 7; ++crash_at) {
    SCOPED_TRACE(fmt::format("killed at step {}", crash_at));
    TempDir dir;
    make_old_tree(dir.path);
    const auto before = tree_of(dir.path);
    // The install runs in a forked child so SIGKILL stops it mid-step without cleanup and without
    // ending the test process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int calls = 0;
      (void)install_archive(package, dir.path, [&](std::string_view, const std::string&) -> Status {
        if (calls++ == crash_at) ::raise(SIGKILL);
        return ok_status();
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The tree must differ after the crash, so the restore below has something to undo.
    EXPECT_NE(tree_of(dir.path), before) << "the crash left no trace to undo";
    // The next start of the program builds its updater.
    Updater next_start(UpdaterConfig{}, "0.1.0", "linux-x86_64", dir.path);
    // Building the Updater alone undid the interrupted install, with no other call.
    EXPECT_EQ(tree_of(dir.path), before);
  }
}

TEST(UpdaterInstall, AFileTurnedIntoADirectoryIsRefusedBeforeAnythingMoves) {
  TempDir dir;
  make_old_tree(dir.path);
  const auto before = tree_of(dir.path);
  // "lib" and "orvanite" come before "resources.pak", which becomes a directory.
  auto package = make_package({{"lib/libcore.so", "new core"}, {"orvanite", "new program"}, {"resources.pak/a", "x"}});
  auto installed = install_archive(package, dir.path);
  ASSERT_FALSE(installed.ok());
  // Checked before any file moves, so the entries listed earlier are not replaced either.
  EXPECT_EQ(installed.error(), fmt::format("cannot replace {}: one is a directory, the other is not",
                                           (dir.path / "resources.pak").string()));
  EXPECT_EQ(tree_of(dir.path), before);
}

// Device nodes, FIFOs and setuid (04000) or setgid (02000) modes on files or directories are each
// refused in a fresh tree, and a directory's name carries a trailing slash in the error.
TEST(UpdaterInstall, RefusesDeviceNodesFifosAndSetIdBits) {
  struct Case {
    Entry entry;
    std::string error;
  } cases[] = {
      {{"dev/null", "", AE_IFCHR, 0666}, "the update package holds a device node dev/null"},
      {{"dev/disk", "", AE_IFBLK, 0660}, "the update package holds a device node dev/disk"},
      {{"run/pipe", "", AE_IFIFO, 0644}, "the update package holds a FIFO run/pipe"},
      {{"orvanite-root", "x", AE_IFREG, 04755}, "the update package holds a setuid or setgid entry orvanite-root"},
      {{"orvanite-group", "x", AE_IFREG, 02755}, "the update package holds a setuid or setgid entry orvanite-group"},
      {{"share", "", AE_IFDIR, 02755}, "the update package holds a setuid or setgid entry share/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.path);
    TempDir dir;
    make_old_tree(dir.path);
    const auto before = tree_of(dir.path);
    // The refused entry follows a valid one, yet nothing is installed.
    auto installed = install_archive(make_package({{"orvanite", "new program"}, c.entry}), dir.path);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(tree_of(dir.path), before);
  }
}
