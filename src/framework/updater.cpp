#include "framework/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "framework/store.h"

namespace orvanite::framework {

namespace {

// ---- versions ----

struct SemVer {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer v;
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (!all_digits(part) || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    if (std::from_chars(part.data(), part.data() + part.size(), v.core[i]).ec != std::errc()) return std::nullopt;
    if (i < 2) text = text.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- HTTP ----

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// Release traffic goes over TLS; plain HTTP is accepted only on this machine.
Status check_endpoint_url(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return err(fmt::format("invalid updater endpoint {}", url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (s == "https" || (s == "http" && is_loopback_host(h))) return ok_status();
  return err(fmt::format("updater endpoint {} must use https", url));
}

struct Transfer {
  CURL* curl = nullptr;
  const DownloadEventFn* on_event = nullptr;
  bool started = false;
  std::vector<std::uint8_t> body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  bool end_of_headers = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (end_of_headers && !t->started) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      t->started = true;
      if (t->on_event && *t->on_event) {
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        DownloadEvent e{DownloadEvent::Kind::Started, std::nullopt, 0};
        if (length >= 0) e.content_length = static_cast<std::uint64_t>(length);
        (*t->on_event)(e);
      }
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->body.insert(t->body.end(), data, data + n);
  if (t->started && t->on_event && *t->on_event) (*t->on_event)(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, n});
  return n;
}

// GET with the peer and host verified against the system's trust store
// (libcurl's default); a status other than 2xx is an error.
Result<std::vector<std::uint8_t>> http_get(const std::string& url, const DownloadEventFn* on_event) {
  global_init();
  if (auto ok = check_endpoint_url(url); !ok) return err(ok.error());
  Transfer t;
  t.curl = curl_easy_init();
  if (!t.curl) return err("could not start an HTTP transfer");
  t.on_event = on_event;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of hanging it forever.
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_USERAGENT, "orvanite-updater");
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(t.curl);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(t.curl);
  if (rc != CURLE_OK)
    return err(fmt::format("network error: {}", error[0] ? std::string(error) : curl_easy_strerror(rc)));
  if (status < 200 || status >= 300) return err(fmt::format("the server answered with HTTP status {}", status));
  if (on_event && *on_event) (*on_event)(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
  return std::move(t.body);
}

// ---- minisign ----

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> text_lines(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

constexpr std::string_view TRUSTED_COMMENT = "trusted comment: ";

}  // namespace

std::optional<int> compare_semantic_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                       std::string_view public_key_base64) {
  global_init();
  if (public_key_base64.empty()) return err("the updater pubkey is not set");
  auto key_file = base64_decode(public_key_base64);
  if (!key_file) return err("the updater pubkey is not valid Base64");
  auto key_lines = text_lines(*key_file);
  std::optional<std::vector<std::uint8_t>> key;
  for (auto& l : key_lines)
    if (!l.empty() && l.rfind("untrusted comment:", 0) != 0) {
      key = base64_decode(l);
      break;
    }
  // "Ed", 8-byte key id, 32-byte Ed25519 key.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return err("the updater pubkey is not a minisign public key");

  if (signature_base64.empty()) return err("the update has no signature");
  auto sig_file = base64_decode(signature_base64);
  if (!sig_file) return err("the update signature is not valid Base64");
  auto lines = text_lines(*sig_file);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || lines[2].rfind(TRUSTED_COMMENT, 0) != 0) return err("the update signature is malformed");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return err("the update signature is malformed");
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return err("the update signature uses an unknown algorithm");
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key->begin() + 2))
    return err("the update was signed with another key");
  const std::uint8_t* pk = key->data() + 10;
  const std::uint8_t* signature = sig->data() + 10;

  std::vector<std::uint8_t> message;
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
  } else {
    message.assign(data.begin(), data.end());
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), pk) != 0)
    return err("the update signature does not match the package");
  std::vector<std::uint8_t> global_message(signature, signature + crypto_sign_BYTES);
  std::string_view comment = std::string_view(lines[2]).substr(TRUSTED_COMMENT.size());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), pk) != 0)
    return err("the update signature's trusted comment does not match");
  return ok_status();
}

namespace {

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// An entry's path inside the package, or none when it would leave it.
std::optional<std::filesystem::path> inner_path(const char* name) {
  if (!name || !*name) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(name).lexically_normal();
  if (p.is_absolute() || p.empty()) return std::nullopt;
  for (auto& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

Status unpack(std::span<const std::uint8_t> bytes, const std::filesystem::path& into) {
  ArchiveReader in;
  DiskWriter out;
  archive_read_support_filter_all(in.a);
  archive_read_support_format_tar(in.a);
  archive_read_support_format_zip(in.a);
  // Entry paths are checked by inner_path and then made absolute under the
  // staging directory, so libarchive's own absolute-path refusal cannot apply.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return err(fmt::format("the update package cannot be read: {}", archive_error_string(in.a)));
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err(fmt::format("the update package cannot be read: {}", archive_error_string(in.a)));
    auto rel = inner_path(archive_entry_pathname(entry));
    if (!rel) return err(fmt::format("the update package holds an unsafe path {}", archive_entry_pathname(entry)));
    if (*rel == ".") continue;
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      auto link_rel = inner_path(link);
      if (!link_rel) return err(fmt::format("the update package holds an unsafe link {}", link));
      archive_entry_set_hardlink(entry, (into / *link_rel).c_str());
    }
    if (archive_write_header(out.a, entry) != ARCHIVE_OK)
      return err(fmt::format("the update cannot be unpacked: {}", archive_error_string(out.a)));
    const void* block;
    std::size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(in.a, &block, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
        return err(fmt::format("the update cannot be unpacked: {}", archive_error_string(out.a)));
    if (r != ARCHIVE_EOF) return err(fmt::format("the update package cannot be read: {}", archive_error_string(in.a)));
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return err(fmt::format("the update cannot be unpacked: {}", archive_error_string(out.a)));
    ++entries;
  }
  if (entries == 0) return err("the update package is empty");
  return ok_status();
}

// Puts staged in the place of target. Files and links are swapped by one
// rename; an existing directory is exchanged with the staged one in one step.
Status replace(const std::filesystem::path& staged, const std::filesystem::path& target) {
  std::error_code ec;
  bool staged_dir = std::filesystem::is_directory(std::filesystem::symlink_status(staged, ec));
  auto target_status = std::filesystem::symlink_status(target, ec);
  bool target_dir = std::filesystem::is_directory(target_status);
  if (staged_dir && target_dir) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      return err(fmt::format("cannot replace {}: {}", target.string(), os_error_text(errno)));
    return ok_status();
  }
  if (staged_dir != target_dir && std::filesystem::exists(target_status))
    return err(fmt::format("cannot replace {}: one is a directory, the other is not", target.string()));
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return err(fmt::format("cannot replace {}: {}", target.string(), os_error_text(errno)));
  return ok_status();
}

}  // namespace

Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& dir) {
  if (::access(dir.c_str(), W_OK) != 0)
    return err(fmt::format("cannot install the update: {} is not writable", dir.string()));
  std::string pattern = (dir / ".orvanite-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return err(fmt::format("cannot install the update: {}", os_error_text(errno)));
  std::filesystem::path staging = pattern;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  };
  if (auto ok = unpack(archive, staging); !ok) {
    cleanup();
    return ok;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  for (auto& e : std::filesystem::directory_iterator(staging, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    if (auto ok = replace(staging / name, dir / name); !ok) {
      cleanup();
      return ok;
    }
  }
  // What is left in the staging directory are the old files.
  cleanup();
  return ok_status();
}

Updater::Updater(UpdaterConfig config, std::string current_version, std::string platform_key,
                 std::filesystem::path install_dir)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      platform_key_(std::move(platform_key)),
      install_dir_(std::move(install_dir)) {}

namespace {

Result<std::optional<Update>> read_manifest(const std::vector<std::uint8_t>& body, const std::string& current,
                                            const std::string& platform_key) {
  Json m = Json::parse(body.begin(), body.end(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) return err("the release JSON is not an object");
  auto text = [](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(m, "version");
  if (!version) return err("the release JSON has no version");
  std::string v = *version;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  auto newer = compare_semantic_versions(v, current);
  if (!newer) return err(fmt::format("the release JSON's version {} is not a semantic version", *version));
  if (*newer <= 0) return std::optional<Update>();
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(platform_key) ||
      !(*platforms)[platform_key].is_object())
    return err(fmt::format("the release JSON has no package for {}", platform_key));
  const Json& p = (*platforms)[platform_key];
  auto url = text(p, "url");
  auto signature = text(p, "signature");
  if (!url || !signature) return err(fmt::format("the release JSON's package for {} lacks its url or signature", platform_key));
  Update u;
  u.current_version = current;
  u.version = v;
  u.date = text(m, "pub_date").value_or("");
  u.body = text(m, "notes").value_or("");
  u.raw_json = std::move(m);
  u.url = *url;
  u.signature = *signature;
  return std::optional<Update>(std::move(u));
}

}  // namespace

Result<std::optional<Update>> Updater::check() const {
  if (config_.pubkey.empty()) return err("the updater pubkey is not set");
  if (config_.endpoints.empty()) return err("no updater endpoint is configured");
  std::string last;
  for (auto& endpoint : config_.endpoints) {
    auto body = http_get(endpoint, nullptr);
    if (!body) {
      last = body.error();
      continue;
    }
    auto update = read_manifest(*body, current_version_, platform_key_);
    if (update) return update;
    last = update.error();
  }
  return err(fmt::format("Could not fetch a valid release JSON from the remote: {}", last));
}

Result<std::vector<std::uint8_t>> Updater::download(const Update& update, const DownloadEventFn& on_event) const {
  auto bytes = http_get(update.url, &on_event);
  if (!bytes) return bytes;
  if (auto ok = verify_minisign(*bytes, update.signature, config_.pubkey); !ok) return err(ok.error());
  return bytes;
}

Status Updater::install(const Update& update, std::span<const std::uint8_t> package) const {
  // Nothing unverified is unpacked, whoever called.
  if (auto ok = verify_minisign(package, update.signature, config_.pubkey); !ok) return ok;
  return install_archive(package, install_dir_);
}

}  // namespace orvanite::framework
