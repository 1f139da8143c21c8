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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace orvanite;
using namespace orvanite::framework;

namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string b64(const std::string& text) { return b64(std::vector<std::uint8_t>(text.begin(), text.end())); }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A minisign key pair made for the test.
struct TestKey {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  std::uint8_t id[8];

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  // Base64 of the public-key file, as the configuration carries it.
  std::string public_key() const {
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), pk, pk + sizeof pk);
    return b64(fmt::format("untrusted comment: minisign public key\n{}\n", b64(line)));
  }

  // Base64 of a signature file over data (prehashed, as minisign writes it).
  std::string sign(const std::vector<std::uint8_t>& data, const std::string& trusted = "timestamp:1\tfile:pkg.tar.gz",
                   const std::string& written_comment = "") const {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    std::uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    std::vector<std::uint8_t> line{'E', 'D'};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    std::vector<std::uint8_t> global_msg(sig, sig + sizeof sig);
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::uint8_t global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
    return b64(fmt::format("untrusted comment: signature\n{}\ntrusted comment: {}\n{}\n", b64(line),
                           written_comment.empty() ? trusted : written_comment,
                           b64(std::vector<std::uint8_t>(global, global + sizeof global))));
  }
};

// A gzip'd tar of the given files (path -> content).
std::vector<std::uint8_t> make_package(const std::map<std::string, std::string>& files) {
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (auto& [path, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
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
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvanite-updater-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A loopback HTTP/1.0 server with fixed routes. It serves until destroyed,
// and stops by itself after a bounded number of requests or 30 s.
class LoopbackServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    bool with_length = true;
  };

  explicit LoopbackServer(std::map<std::string, Route> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int served = 0; served < 32 && !stop_ && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++served;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      auto it = routes_.find(path);
      Route r = it == routes_.end() ? Route{404, "not found"} : it->second;
      std::string head = fmt::format("HTTP/1.0 {} X\r\n", r.status);
      if (r.with_length) head += fmt::format("Content-Length: {}\r\n", r.body.size());
      head += "Connection: close\r\n\r\n";
      std::string all = head + r.body;
      for (std::size_t off = 0; off < all.size();) {
        // Small writes, so the client sees several chunks.
        ssize_t n = ::write(c, all.data() + off, std::min<std::size_t>(1024, all.size() - off));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::map<std::string, Route> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version},
              {"notes", "  Faster fans  "},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"mandatory", true},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

}  // namespace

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
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.error) << c.name;
  }
}

TEST(UpdaterInstall, ReplacesFilesAndDirectoriesOfTheProgram) {
  TempDir dir;
  fs::create_directories(dir.path / "lib");
  std::ofstream(dir.path / "orvanite") << "old program";
  std::ofstream(dir.path / "lib" / "stale.txt") << "stale";
  std::ofstream(dir.path / "keep.txt") << "user file";

  auto package = make_package({{"orvanite", "new program"}, {"./lib/data.txt", "data"}});
  auto installed = install_archive(package, dir.path);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_text(dir.path / "orvanite"), "new program");
  EXPECT_EQ(read_text(dir.path / "lib" / "data.txt"), "data");
  EXPECT_FALSE(fs::exists(dir.path / "lib" / "stale.txt"));  // the directory was swapped whole
  EXPECT_EQ(read_text(dir.path / "keep.txt"), "user file");
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".orvanite-update-", 0), std::string::npos) << "staging left behind";
}

TEST(UpdaterInstall, RefusesUnsafePackagesAndUnwritableTargets) {
  TempDir dir;
  fs::create_directories(dir.path / "app");
  std::ofstream(dir.path / "app" / "orvanite") << "old program";

  auto escaping = make_package({{"orvanite", "new"}, {"../evil", "x"}});
  auto s = install_archive(escaping, dir.path / "app");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the update package holds an unsafe path ../evil");
  EXPECT_FALSE(fs::exists(dir.path / "evil"));
  EXPECT_EQ(read_text(dir.path / "app" / "orvanite"), "old program");

  auto not_archive = install_archive(bytes_of("not an archive at all"), dir.path / "app");
  EXPECT_FALSE(not_archive.ok());
  EXPECT_EQ(read_text(dir.path / "app" / "orvanite"), "old program");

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
      {"/latest", {200, manifest("v0.1.0-alpha.31", server.url("/pkg.tar.gz"), sig)}},
      {"/same", {200, manifest("0.1.0-alpha.30", server.url("/pkg.tar.gz"), sig)}},
  });
  TempDir dir;
  std::ofstream(dir.path / "orvanite") << "old";
  UpdaterConfig config{true, false, {manifests.url("/missing"), manifests.url("/latest")}, key.public_key()};
  Updater updater(config, "0.1.0-alpha.30", "linux-x86_64", dir.path);

  auto checked = updater.check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  const Update& u = **checked;
  EXPECT_EQ(u.version, "0.1.0-alpha.31");
  EXPECT_EQ(u.current_version, "0.1.0-alpha.30");
  EXPECT_EQ(u.body, "  Faster fans  ");
  EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.raw_json.at("mandatory"), true);

  std::vector<DownloadEvent> events;
  auto bytes = updater.download(u, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, package);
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

  UpdaterConfig same{true, false, {manifests.url("/same")}, key.public_key()};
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

  auto bytes = updater.download(u, {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "the update signature does not match the package");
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
  LoopbackServer server({{"/bad", {200, "{\"version\": 3}"}}, {"/other-platform", {200, manifest("9.0.0", "x", "y")}}});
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
  };
  for (auto& c : cases) {
    auto r = Updater(c.config, "0.1.0", "linux-x86_64", "/nonexistent").check();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto wrong_platform =
      Updater(UpdaterConfig{true, false, {server.url("/other-platform")}, key.public_key()}, "0.1.0", "linux-riscv", "/x")
          .check();
  ASSERT_FALSE(wrong_platform.ok());
  EXPECT_EQ(wrong_platform.error(),
            "Could not fetch a valid release JSON from the remote: the release JSON has no package for linux-riscv");
}
