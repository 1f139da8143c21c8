/*
 * Finds, fetches, verifies and installs program updates. Updater::check downloads a release JSON
 * from each configured endpoint in turn through libcurl, and reads it into an Update when its
 * semantic version is newer than the running one. download streams the package into an unnamed
 * temporary file held by a Package and checks its minisign signature with libsodium. install
 * verifies again, then unpacks the tar or zip archive with libarchive into a staging directory
 * inside the install directory and swaps the top-level entries in by rename. That directory's plan
 * and done files let a later Updater undo an install cut short by a crash.
 */
#include "framework/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "framework/store.h"

namespace orvanite::framework {

namespace {

// ---- versions ----

struct SemVer {
  // Major, minor and patch, each parsed as an unsigned 64-bit number.
  std::array<std::uint64_t, 3> core{};
  // Pre-release identifiers in order; empty for a release. Build metadata after '+' is dropped and
  // never compared.
  std::vector<std::string> pre;
};

// An empty string is false, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Example: "1.2.3-rc.1+build.5" loses "+build.5", splits into pre "rc.1" and core "1.2.3", and
// gives core {1,2,3} with pre {"rc","1"}. The strings "1.2", "1.2.x", "1.2.3-" and "1.2.3-a..b"
// all give none.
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
    // from_chars fails on a value above 2^64 − 1, and that makes the whole version unparsable.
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
    // A trailing dot would leave an empty last identifier, so it is refused here.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Two numeric identifiers compare by length first, then digit by digit, so "9" < "10". A numeric
// identifier ranks below any alphanumeric one, and two alphanumeric ones compare byte by byte.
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
  // Runs once per process, before the first transfer or signature check. If libsodium cannot
  // start, the process ends, because no signature could be checked.
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

// Only a literal loopback address or the name "localhost" counts: a name
// that merely starts with "127." goes to DNS like any other.
bool is_loopback_host(std::string host) {
  // Lower-cased first, so "LOCALHOST" matches too.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A bracketed IPv6 host such as "[::1]" is unwrapped before parsing.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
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
  // Only the first URL is checked here. http_get limits redirects to https, so a loopback http
  // endpoint cannot send the transfer to plain http elsewhere.
  if (s == "https" || (s == "http" && is_loopback_host(h))) return ok_status();
  return err(fmt::format("updater endpoint {} must use https", url));
}

// Where a body goes: memory for a manifest, a package file for a package.
struct Transfer {
  CURL* curl = nullptr;
  const DownloadEventFn* on_event = nullptr;
  // Set at the end of the headers of the first 2xx response. Only body bytes that come after that
  // reach memory or the file.
  bool started = false;
  // The largest body accepted. received grows for every body byte, so the bodies of redirect and
  // error responses count against it too.
  std::uint64_t bound = 0;
  std::uint64_t received = 0;
  // Set when a callback stopped the transfer for size; http_get then reports too_large.
  bool over_bound = false;
  std::string sink_error;
  // check sets memory and download sets file; whichever is null is skipped.
  std::vector<std::uint8_t>* memory = nullptr;
  Package* file = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
};

// Looked at about once a second while a transfer waits, and on every chunk.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which http_get turns
  // into the cancellation text.
  return t->cancelled != nullptr && t->cancelled->load() ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // libcurl passes each header line on its own. A bare CRLF or LF is the blank line that ends one
  // response's headers, and in a redirect chain this happens once per response.
  bool end_of_headers = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  // The status is read at that point, so a 3xx redirect or an error status leaves started false
  // and the next response is examined in turn.
  if (end_of_headers && !t->started) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // A body announced past the bound is not fetched at all.
      if (length >= 0 && static_cast<std::uint64_t>(length) > t->bound) {
        t->over_bound = true;
        // Returning fewer bytes than were given makes libcurl fail the transfer with a write
        // error.
        return 0;
      }
      t->started = true;
      if (t->on_event && *t->on_event) {
        DownloadEvent e{DownloadEvent::Kind::Started, std::nullopt, 0};
        // content_length stays empty when the server sent no Content-Length.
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
  // Stops the transfer at the bound, whatever the server said before.
  if (n > t->bound - t->received) {
    t->over_bound = true;
    return 0;
  }
  t->received += n;
  if (!t->started) return n;  // the body of a redirect or an error status
  if (t->memory) t->memory->insert(t->memory->end(), data, data + n);
  if (t->file) {
    if (auto ok = t->file->append(data, n); !ok) {
      t->sink_error = ok.error();
      return 0;
    }
  }
  // Progress events carry this chunk's size, not a running total.
  if (t->on_event && *t->on_event) (*t->on_event)(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, n});
  return n;
}

// GET with the peer and host verified against the system's trust store
// (libcurl's default); a status other than 2xx is an error, and so is a body
// of more than t.bound bytes, which stops the transfer. too_large names what
// was refused.
Status http_get(const std::string& url, Transfer& t, const std::string& too_large) {
  // The order of the checks below decides which error is reported. Cancellation wins over size,
  // size over a failed write, and all three over libcurl's own error, because each of them also
  // ends in a libcurl failure code.
  global_init();
  if (auto ok = check_endpoint_url(url); !ok) return err(ok.error());
  t.curl = curl_easy_init();
  if (!t.curl) return err("could not start an HTTP transfer");
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  // The first request may use http or https, since check_endpoint_url already limited plain http
  // to loopback. Every redirect must be https, and there can be at most five.
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of hanging it forever.
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // NOSIGNAL keeps libcurl's timeouts from relying on signals, which matters when transfers run on
  // threads other than the main one.
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_USERAGENT, "orvanite-updater");
  // error is a local buffer that outlives curl_easy_perform; it is read below, before the function
  // returns.
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
  // A cancel that came before the start skips the network entirely and takes the cancellation
  // path.
  CURLcode rc = t.cancelled != nullptr && t.cancelled->load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(t.curl);
  long status = 0;
  // The status is read before cleanup frees the handle it comes from.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(t.curl);
  t.curl = nullptr;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return err(UPDATER_CANCELLED_TEXT);
  if (t.over_bound) return err(too_large);
  if (!t.sink_error.empty()) return err(fmt::format("cannot keep the download: {}", t.sink_error));
  if (rc != CURLE_OK)
    return err(fmt::format("network error: {}", error[0] ? std::string(error) : curl_easy_strerror(rc)));
  if (status < 200 || status >= 300) return err(fmt::format("the server answered with HTTP status {}", status));
  // Finished is sent only after a 2xx status and a complete body.
  if (t.on_event && *t.on_event) (*t.on_event)(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
  return ok_status();
}

// ---- minisign ----

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Every 4 Base64 characters decode to at most 3 bytes, and the extra 3 covers a final partial
  // group. Spaces, tabs and line breaks inside the text are skipped.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on LF and drops one trailing CR per line. Empty lines in the middle stay as empty
// strings. A last line without a newline is kept, and a final newline adds no empty line.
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

namespace {

// global is the signature over sig's signature bytes plus the trusted comment. comment is the text
// after "trusted comment: ". prehashed marks the "ED" algorithm, whose signature covers a
// BLAKE2b-512 hash instead of the data.
struct ParsedSignature {
  std::vector<std::uint8_t> key;  // "Ed", key id, Ed25519 public key
  std::vector<std::uint8_t> sig;  // algorithm, key id, signature
  std::vector<std::uint8_t> global;
  std::string comment;
  bool prehashed = false;
};

// Both inputs are Base64 of a whole minisign file, not of a single line. Each is decoded once to
// get the text file, and the chosen lines of that file are decoded again.
Result<ParsedSignature> parse_signature(std::string_view signature_base64, std::string_view public_key_base64) {
  global_init();
  if (public_key_base64.empty()) return err("the updater pubkey is not set");
  auto key_file = base64_decode(public_key_base64);
  if (!key_file) return err("the updater pubkey is not valid Base64");
  auto key_lines = text_lines(*key_file);
  std::optional<std::vector<std::uint8_t>> key;
  // The key line is the first non-empty line that is not an untrusted comment.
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
  // 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte Ed25519 signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return err("the update signature is malformed");
  // "ED" signs the BLAKE2b-512 hash of the data; "Ed" signs the data itself.
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return err("the update signature uses an unknown algorithm");
  // Bytes 2 to 9 of both the signature and the key are the key id. A mismatch is reported as
  // another key before any cryptographic check.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key->begin() + 2))
    return err("the update was signed with another key");
  ParsedSignature out;
  out.key = std::move(*key);
  out.sig = std::move(*sig);
  out.global = std::move(*global);
  out.comment = lines[2].substr(TRUSTED_COMMENT.size());
  out.prehashed = prehashed;
  return out;
}

// message: the data itself, or its BLAKE2b-512 hash for a prehashed signature.
Status check_signature(const ParsedSignature& p, std::span<const std::uint8_t> message) {
  // Offset 10 skips the 2-byte algorithm and the 8-byte key id in both blobs.
  const std::uint8_t* pk = p.key.data() + 10;
  const std::uint8_t* signature = p.sig.data() + 10;
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), pk) != 0)
    return err("the update signature does not match the package");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // comment cannot be moved onto another signature.
  std::vector<std::uint8_t> global_message(signature, signature + crypto_sign_BYTES);
  global_message.insert(global_message.end(), p.comment.begin(), p.comment.end());
  if (crypto_sign_verify_detached(p.global.data(), global_message.data(), global_message.size(), pk) != 0)
    return err("the update signature's trusted comment does not match");
  return ok_status();
}

}  // namespace

// The whole data is in memory. For a prehashed signature it is hashed with unkeyed BLAKE2b with 64
// bytes of output.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                       std::string_view public_key_base64) {
  auto parsed = parse_signature(signature_base64, public_key_base64);
  if (!parsed) return err(parsed.error());
  if (!parsed->prehashed) return check_signature(*parsed, data);
  std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check_signature(*parsed, hash);
}

// The legacy form needs all the bytes at once, so the package is read fully into memory; the
// prehashed form streams it instead.
Status verify_minisign(const Package& data, std::string_view signature_base64, std::string_view public_key_base64) {
  auto parsed = parse_signature(signature_base64, public_key_base64);
  if (!parsed) return err(parsed.error());
  if (!parsed->prehashed) {
    auto bytes = data.bytes();
    if (!bytes) return err(bytes.error());
    return check_signature(*parsed, *bytes);
  }
  // The hash is taken as the file is read, a block at a time.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> block(1 << 16);
  // read_at returns 0 at the end of the package, and that ends the loop.
  for (std::uint64_t offset = 0;;) {
    auto n = data.read_at(offset, block.data(), block.size());
    if (!n) return err(fmt::format("cannot read the downloaded update: {}", n.error()));
    if (*n == 0) break;
    crypto_generichash_update(&state, block.data(), *n);
    offset += *n;
  }
  std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_signature(*parsed, hash);
}

// ---- packages ----

Package::~Package() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from package has no file and a size of zero, so its destructor closes nothing.
Package::Package(Package&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

Package& Package::operator=(Package&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// The file is opened read-write with mode 0600 and no name. When O_TMPFILE fails, a named file is
// made and unlinked at once, which leaves it open but nameless.
Result<Package> Package::create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // Used when the temporary directory cannot be determined.
  if (ec) dir = "/tmp";
  Package p;
  // An unnamed file: nothing is left behind, whatever ends the process.
  p.fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (p.fd_ < 0) {
    std::string pattern = (dir / "orvanite-update-XXXXXX").string();
    p.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (p.fd_ < 0) return err(fmt::format("cannot make a file for the download: {}", os_error_text(errno)));
    ::unlink(pattern.c_str());
  }
  return p;
}

Result<Package> Package::from_bytes(std::span<const std::uint8_t> bytes) {
  auto p = create();
  if (!p) return p;
  if (auto ok = p->append(bytes.data(), bytes.size()); !ok) return err(ok.error());
  return p;
}

// Writes at offset size_ with pwrite, so the shared file position is never used. Short writes
// continue from where they stopped, and size_ grows only after every byte is written.
Status Package::append(const void* data, std::size_t size) {
  if (fd_ < 0) return err("the package has no file");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(size_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += size;
  return ok_status();
}

Result<std::size_t> Package::read_at(std::uint64_t offset, void* buf, std::size_t len) const {
  if (fd_ < 0) return err("the package has no file");
  // A read at or past size_ gives 0 bytes rather than an error. len is clamped so a read never
  // goes beyond the appended data.
  if (offset >= size_) return std::size_t{0};
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - offset));
  for (;;) {
    ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    // A short read is returned as it is; callers loop.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(os_error_text(errno));
  }
}

// Reads the whole package into memory. A read that gives 0 before size_ bytes have arrived is an
// error.
Result<std::vector<std::uint8_t>> Package::bytes() const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size_));
  for (std::size_t off = 0; off < out.size();) {
    auto n = read_at(off, out.data() + off, out.size() - off);
    if (!n) return err(n.error());
    if (*n == 0) return err("the package file ended early");
    off += *n;
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

// These wrappers own the libarchive handles, so every return path in unpack frees them.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// An entry's path inside the package, or none when it would leave it.
std::optional<fs::path> inner_path(const char* name) {
  if (!name || !*name) return std::nullopt;
  // lexically_normal folds "a/./b" and "a/../b". Any ".." left after that would climb out, as in
  // "../x" or "a/../../x".
  fs::path p = fs::path(name).lexically_normal();
  if (p.is_absolute() || p.empty()) return std::nullopt;
  for (auto& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

// Why an entry may not be unpacked at all; none for files, directories and
// links without setuid or setgid bits.
std::optional<std::string> refused_kind(archive_entry* entry) {
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
    case AE_IFLNK:
      break;
    case AE_IFCHR:
    case AE_IFBLK:
      return "a device node";
    case AE_IFIFO:
      return "a FIFO";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "an entry of unknown type";
  }
  // Checked after the type, so even a regular file with setuid or setgid bits is refused.
  if (archive_entry_mode(entry) & (S_ISUID | S_ISGID)) return "a setuid or setgid entry";
  return std::nullopt;
}

// Reads the archive from a package file, a block at a time.
struct PackageSource {
  const Package* package;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(1 << 16);
};

// libarchive's read callback gives the next block of up to 64 KiB. It returns 0 at the end of the
// package as end of input, and −1 with the error set when a read fails. The block stays unchanged
// until the next call.
la_ssize_t read_package(archive* a, void* user, const void** buffer) {
  auto* src = static_cast<PackageSource*>(user);
  auto n = src->package->read_at(src->offset, src->block.data(), src->block.size());
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().c_str());
    return -1;
  }
  src->offset += *n;
  *buffer = src->block.data();
  return static_cast<la_ssize_t>(*n);
}

using OpenArchive = std::function<int(archive*)>;

// Reads every entry and writes it to disk under into. The first refused or failing entry ends the
// unpack with an error and leaves what was already written for the caller to remove.
Status unpack(const OpenArchive& open_archive, const fs::path& into) {
  ArchiveReader in;
  DiskWriter out;
  // Any compression libarchive supports, around either a tar or a zip format.
  archive_read_support_filter_all(in.a);
  archive_read_support_format_tar(in.a);
  archive_read_support_format_zip(in.a);
  // Entry paths are checked by inner_path and then made absolute under the
  // staging directory, so libarchive's own absolute-path refusal cannot apply.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (open_archive(in.a) != ARCHIVE_OK)
    return err(fmt::format("the update package cannot be read: {}", archive_error_string(in.a)));
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A header read with ARCHIVE_WARN is accepted; only worse results stop the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err(fmt::format("the update package cannot be read: {}", archive_error_string(in.a)));
    auto rel = inner_path(archive_entry_pathname(entry));
    // An unsafe path stops the whole install instead of skipping that entry.
    if (!rel) return err(fmt::format("the update package holds an unsafe path {}", archive_entry_pathname(entry)));
    if (auto kind = refused_kind(entry))
      return err(fmt::format("the update package holds {} {}", *kind, archive_entry_pathname(entry)));
    // The archive's own root entry, such as "./", is neither written nor counted.
    if (*rel == ".") continue;
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    // Hard-link targets are checked and rebased the same way as entry paths, so a link cannot
    // point outside into.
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
    // Each block carries its offset, so sparse files are written with holes. The loop ends on
    // ARCHIVE_EOF or on an error.
    while ((r = archive_read_data_block(in.a, &block, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
        return err(fmt::format("the update cannot be unpacked: {}", archive_error_string(out.a)));
    if (r != ARCHIVE_EOF) return err(fmt::format("the update package cannot be read: {}", archive_error_string(in.a)));
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return err(fmt::format("the update cannot be unpacked: {}", archive_error_string(out.a)));
    ++entries;
  }
  // entries counts only entries that were written, so an archive holding nothing but its root also
  // counts as empty.
  if (entries == 0) return err("the update package is empty");
  return ok_status();
}

// ---- installing whole or not at all ----
//
// dir/.orvanite-update-XXXXXX/ holds "new/" (the unpacked package), "old/"
// (the entries it replaces, moved there one by one), "plan" (the top-level
// names to swap, written before the first rename) and "done" (written once
// every new entry is in place). What is on disk alone says how far an install
// got, so swap_back can undo it at any point, in this process or after a crash.

constexpr std::string_view STAGING_PREFIX = ".orvanite-update-";

// symlink_status looks at a link itself, not at what it points to. An error counts as not there.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Renames without replacing what is at to.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // With RENAME_NOREPLACE, renameat2 fails with EEXIST when to exists. EINVAL means the file
  // system lacks the flag; then existence is checked first and plain rename is used, with EEXIST
  // set by hand so callers see the same errno.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (exists_no_follow(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// A lock on the install directory, held while an install changes it; gone
// with the process, whatever ends it.
class DirLock {
 public:
  // Takes flock on the directory's own descriptor. wait chooses between blocking and failing at
  // once with LOCK_NB when another process holds the lock. Waits cut short by a signal are
  // retried.
  DirLock(const fs::path& dir, bool wait) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = os_error_text(errno);
      return;
    }
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    // On failure the descriptor is closed, held() is false, and error() says why.
    if (rc != 0) {
      error_ = os_error_text(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Called before each rename with the step and the entry name. An error it returns stops the
// install at that point, the same way a failed rename does.
Status observe(const InstallObserver& observer, std::string_view step, const std::string& name) {
  return observer ? observer(step, name) : ok_status();
}

// Moves the old entry (if any) into old/, then the new one into its place.
Status swap_in(const fs::path& staging, const fs::path& dir, const std::string& name, const InstallObserver& observer) {
  // A target that does not exist yet, a name new to the directory, is only put in place.
  const fs::path target = dir / name;
  if (exists_no_follow(target)) {
    if (auto ok = observe(observer, "set aside", name); !ok) return ok;
    if (rename_no_replace(target, staging / "old" / name) != 0)
      return err(fmt::format("cannot set aside {}: {}", target.string(), os_error_text(errno)));
  }
  if (auto ok = observe(observer, "put in place", name); !ok) return ok;
  if (rename_no_replace(staging / "new" / name, target) != 0)
    return err(fmt::format("cannot put {} in place: {}", target.string(), os_error_text(errno)));
  return ok_status();
}

// Undoes swap_in for one entry from what is on disk.
Status swap_back(const fs::path& staging, const fs::path& dir, const std::string& name) {
  // Decides from what exists. After both renames, fresh is gone and target is the new entry, so it
  // goes back to new/ and old returns. After only the set-aside, fresh is still there, so only old
  // returns. Before either rename, nothing moves. A name the install added has no old entry and
  // just goes back to new/.
  const fs::path target = dir / name, fresh = staging / "new" / name, old = staging / "old" / name;
  // The new entry went in: it goes back to new/.
  if (!exists_no_follow(fresh) && exists_no_follow(target) && rename_no_replace(target, fresh) != 0)
    return err(fmt::format("cannot take back {}: {}", target.string(), os_error_text(errno)));
  if (exists_no_follow(old) && rename_no_replace(old, target) != 0)
    return err(fmt::format("cannot put back {}: {}", target.string(), os_error_text(errno)));
  return ok_status();
}

// A plan name must name one entry directly inside the install directory, so a damaged plan cannot
// make swap_back move anything elsewhere.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One name per line, as install_from writes it.
Result<std::vector<std::string>> read_plan(const fs::path& staging) {
  std::ifstream in(staging / "plan", std::ios::binary);
  if (!in) return err("no plan");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!plain_name(line)) return err(fmt::format("a bad name in the plan: {}", line));
    names.push_back(line);
  }
  return names;
}

// Brings one staging directory to an end: a finished install loses its old
// entries, an unfinished one gets them back. Kept when that cannot be done,
// for the next try.
void finish_staging(const fs::path& staging, const fs::path& dir) {
  std::error_code ec;
  // When done is present, the install finished. When there is no plan, nothing had moved yet. In
  // both cases only the staging directory is removed.
  if (!exists_no_follow(staging / "done") && exists_no_follow(staging / "plan")) {
    auto names = read_plan(staging);
    if (!names) return;
    bool complete = true;
    // Undone in reverse plan order. Every name is tried even after one fails, and complete stays
    // true only if all of them succeed.
    for (auto it = names->rbegin(); it != names->rend(); ++it) complete = swap_back(staging, dir, *it).ok() && complete;
    // After a partial undo the staging directory keeps its plan, so the next call tries again.
    if (!complete) return;
    (void)sync_directory(dir);
  }
  fs::remove_all(staging, ec);
}

// Names are collected before any is finished, because finish_staging removes directories from the
// very directory being iterated.
void finish_interrupted_locked(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> stagings;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(STAGING_PREFIX, 0) == 0 && is_dir_no_follow(e.path())) stagings.push_back(e.path());
  }
  for (auto& staging : stagings) finish_staging(staging, dir);
}

// Holds the directory lock until the end, so two installs into one directory never overlap.
// Earlier interrupted installs are settled first, so only this install's staging directory is left
// open.
Status install_from(const OpenArchive& open_archive, const fs::path& dir, const InstallObserver& observer) {
  // Checked before waiting for the lock, so an unwritable directory fails at once with a clear
  // message.
  if (::access(dir.c_str(), W_OK) != 0)
    return err(fmt::format("cannot install the update: {} is not writable", dir.string()));
  DirLock lock(dir, true);
  if (!lock.held()) return err(fmt::format("cannot install the update: {}", lock.error()));
  finish_interrupted_locked(dir);

  // The staging directory sits inside dir, so every swap is a rename within one file system.
  std::string pattern = (dir / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return err(fmt::format("cannot install the update: {}", os_error_text(errno)));
  const fs::path staging = pattern;
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  std::error_code ec;
  fs::create_directory(staging / "new", ec);
  if (!ec) fs::create_directory(staging / "old", ec);
  if (ec) {
    cleanup();
    return err(fmt::format("cannot install the update: {}", ec.message()));
  }
  // Nothing in dir has moved yet, so a failed unpack only removes the staging directory.
  if (auto ok = unpack(open_archive, staging / "new"); !ok) {
    cleanup();
    return ok;
  }

  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(staging / "new", ec)) names.push_back(e.path().filename().string());
  // Sorted, so the plan, the swaps and their undo all run in a fixed order.
  std::sort(names.begin(), names.end());
  // Checked before anything moves, so a refusal leaves the program as it was.
  for (auto& name : names) {
    const fs::path target = dir / name;
    if (exists_no_follow(target) && is_dir_no_follow(target) != is_dir_no_follow(staging / "new" / name)) {
      cleanup();
      return err(fmt::format("cannot replace {}: one is a directory, the other is not", target.string()));
    }
  }
  std::string plan;
  for (auto& name : names) plan += name + "\n";
  // The plan is on disk before the first rename, so a crash after any rename leaves enough for
  // finish_staging to undo it.
  if (auto ok = write_file_atomically(staging / "plan", plan); !ok) {
    cleanup();
    return err(fmt::format("cannot install the update: {}", ok.error()));
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    auto swapped = swap_in(staging, dir, names[i], observer);
    if (swapped) continue;
    bool restored = true;
    // Undoes from i down to 0. i itself is included, because its swap may have set the old entry
    // aside before it failed.
    for (std::size_t j = i + 1; j-- > 0;) restored = swap_back(staging, dir, names[j]).ok() && restored;
    if (restored) {
      (void)sync_directory(dir);
      cleanup();
      return err(fmt::format("{}; the program was left as it was", swapped.error()));
    }
    // The plan stays: the next start puts back what could not be put back now.
    return err(fmt::format("{}; not every old file could be put back yet", swapped.error()));
  }
  // The renames are flushed to disk before done is written. Until done exists, a later
  // finish_staging treats the install as unfinished and undoes it.
  if (auto ok = sync_directory(dir); !ok) return err(fmt::format("cannot install the update: {}", ok.error()));
  // From here on the install counts as done, also for a start after a crash.
  (void)write_file_atomically(staging / "done", "");
  cleanup();
  return ok_status();
}

}  // namespace

// Reads the archive straight from memory; the span must outlive the call.
Status install_archive(std::span<const std::uint8_t> archive, const fs::path& dir, const InstallObserver& observer) {
  return install_from([&](struct archive* a) { return archive_read_open_memory(a, archive.data(), archive.size()); },
                      dir, observer);
}

Status install_archive(const Package& archive, const fs::path& dir, const InstallObserver& observer) {
  // source lives in this frame, and install_from reads it through read_package while it runs.
  PackageSource source{&archive};
  return install_from(
      [&](struct archive* a) { return archive_read_open(a, &source, nullptr, read_package, nullptr); }, dir,
      observer);
}

void finish_interrupted_installs(const fs::path& dir) {
  // Does not wait. When another process holds the lock, its staging directories are left to it.
  DirLock lock(dir, false);
  if (lock.held()) finish_interrupted_locked(dir);
}

Updater::Updater(UpdaterConfig config, std::string current_version, std::string platform_key,
                 std::filesystem::path install_dir)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      platform_key_(std::move(platform_key)),
      install_dir_(std::move(install_dir)) {
  // With an empty install directory, nothing is settled.
  if (!install_dir_.empty()) finish_interrupted_installs(install_dir_);
}

namespace {

Result<std::optional<Update>> read_manifest(const std::vector<std::uint8_t>& body, const std::string& current,
                                            const std::string& platform_key) {
  // Parsed without exceptions, so invalid JSON comes back marked as discarded.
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
  // A leading 'v' is dropped, so "v1.4.0" compares as "1.4.0", and Update::version holds the
  // stripped form.
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  auto newer = compare_semantic_versions(v, current);
  if (!newer) return err(fmt::format("the release JSON's version {} is not a semantic version", *version));
  // An equal or older version means no update. It is returned as an empty optional rather than an
  // error, and platforms are not examined.
  if (*newer <= 0) return std::optional<Update>();
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(platform_key) ||
      !(*platforms)[platform_key].is_object())
    return err(fmt::format("the release JSON has no package for {}", platform_key));
  const Json& p = (*platforms)[platform_key];
  auto url = text(p, "url");
  auto signature = text(p, "signature");
  if (!url || !signature) return err(fmt::format("the release JSON's package for {} lacks its url or signature", platform_key));
  std::optional<std::uint64_t> size;
  // size is optional. When present it must be a non-negative integer, and download uses it as its
  // byte bound.
  if (auto it = p.find("size"); it != p.end()) {
    if (!it->is_number_unsigned()) return err(fmt::format("the release JSON's package size for {} is not a byte count", platform_key));
    size = it->get<std::uint64_t>();
  }
  Update u;
  u.current_version = current;
  u.version = v;
  u.date = text(m, "pub_date").value_or("");
  u.body = text(m, "notes").value_or("");
  u.raw_json = std::move(m);
  u.url = *url;
  u.signature = *signature;
  u.size = size;
  return std::optional<Update>(std::move(u));
}

}  // namespace

// Tries the endpoints in order and returns the first readable manifest, a "no update" answer
// included. A network or manifest error moves on to the next endpoint, and only the last error is
// reported. A cancellation returns at once.
Result<std::optional<Update>> Updater::check() const {
  if (config_.pubkey.empty()) return err("the updater pubkey is not set");
  if (config_.endpoints.empty()) return err("no updater endpoint is configured");
  std::string last;
  for (auto& endpoint : config_.endpoints) {
    std::vector<std::uint8_t> body;
    Transfer t;
    t.cancelled = &cancelled_;
    t.bound = MANIFEST_DOWNLOAD_CAP;
    t.memory = &body;
    auto got = http_get(endpoint, t,
                        fmt::format("the release JSON is larger than {} bytes; its download was stopped", t.bound));
    if (!got) {
      if (cancelled_) return err(got.error());
      last = got.error();
      continue;
    }
    auto update = read_manifest(body, current_version_, platform_key_);
    if (update) return update;
    last = update.error();
  }
  return err(fmt::format("Could not fetch a valid release JSON from the remote: {}", last));
}

Result<Package> Updater::download(const Update& update, const DownloadEventFn& on_event) const {
  auto package = Package::create();
  if (!package) return package;
  Transfer t;
  t.cancelled = &cancelled_;
  t.on_event = &on_event;
  // A declared size is the exact upper bound of the download; without one, PACKAGE_DOWNLOAD_CAP
  // applies.
  t.bound = update.size.value_or(PACKAGE_DOWNLOAD_CAP);
  t.file = &*package;
  std::string too_large =
      update.size
          ? fmt::format("the update package is larger than the {} bytes its release declares; the download was stopped",
                        t.bound)
          : fmt::format("the update package is larger than the limit of {} bytes; the download was stopped", t.bound);
  if (auto got = http_get(update.url, t, too_large); !got) return err(got.error());
  // The package is verified before it is returned. On any error it is dropped, which closes its
  // nameless file.
  if (auto ok = verify_minisign(*package, update.signature, config_.pubkey); !ok) return err(ok.error());
  return package;
}

// The flag is read by the progress callback of a running transfer, and before the next transfer
// starts.
void Updater::cancel() { cancelled_ = true; }

// Verifies again, then installs into install_dir_ with no observer.
Status Updater::install(const Update& update, const Package& package) const {
  // Nothing unverified is unpacked, whoever called.
  if (auto ok = verify_minisign(package, update.signature, config_.pubkey); !ok) return ok;
  return install_archive(package, install_dir_);
}

Status Updater::install(const Update& update, std::span<const std::uint8_t> package) const {
  if (auto ok = verify_minisign(package, update.signature, config_.pubkey); !ok) return ok;
  return install_archive(package, install_dir_);
}

}  // namespace orvanite::framework
