/*
 * Serves web assets compiled into the program. A request path is first resolved to a table entry
 * by exact-match lookup. The entry is then Brotli-decompressed, given a MIME type from its
 * extension and, if it is HTML, gets a Content-Security-Policy meta element inserted.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace orvanite::framework {

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> TYPES{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The extension match is a case-sensitive suffix check, so "logo.PNG" gets
  // application/octet-stream.
  for (const auto& [ext, type] : TYPES) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  // Null allocator arguments make Brotli use its default malloc and free.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return err("brotli: out of memory");
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult result;
  // Each pass decodes into the 16 KiB buffer and appends whatever came out. All input is given up
  // front, so the loop continues only while the decoder reports it needs more output room.
  do {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string error;
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    error = result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                ? "brotli: truncated data"
                : fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
  // The error text is read from the state above, before the state is destroyed here. Both the
  // failure and the success paths release it.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return err(error);
  return out;
}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  // This is a linear scan with exact comparison; when paths repeat, the first entry wins.
  for (const auto& a : table_)
    if (a.path == path) return &a;
  return nullptr;
}

std::string EmbeddedAssets::resolve(std::string_view request_path) const {
  std::string path(request_path);
  // Adds a missing leading slash, so "about" becomes "/about" and an empty path becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") return "/index.html";
  if (find(path)) return path;
  // For example, "/docs/" is not found, "/docs/.html" is tried, then trailing slashes are trimmed
  // and "/docs/index.html" is tried.
  if (auto html = path + ".html"; find(html)) return html;
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto index = dir + "/index.html"; find(index)) return index;
  // Even the fallback may be missing from the table, in which case serve reports it as not found.
  return "/index.html";
}

Result<ServedAsset> EmbeddedAssets::serve(std::string_view request_path) const {
  std::string path = resolve(request_path);
  const EmbeddedAsset* asset = find(path);
  if (!asset) return err(fmt::format("asset not found: {}", path));
  auto bytes = brotli_decompress(asset->data, asset->size);
  if (!bytes) return err(bytes.error());
  std::string mime = mime_type_for(path);
  // Only paths ending in ".html" have the policy applied, since the MIME type comes from the
  // resolved path.
  if (mime == "text/html") *bytes = with_content_security_policy(std::move(*bytes), content_security_policy_);
  return ServedAsset{path, std::move(mime), std::move(*bytes)};
}

std::string with_content_security_policy(std::string html, std::string_view policy) {
  if (policy.empty()) return html;
  std::string content;
  // Escapes the characters that could end or break the double-quoted attribute value.
  for (char c : policy) {
    switch (c) {
      case '&': content += "&amp;"; break;
      case '"': content += "&quot;"; break;
      case '<': content += "&lt;"; break;
      case '>': content += "&gt;"; break;
      default: content += c;
    }
  }
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content + "\">";
  // A lowercased copy, one byte per byte, so offsets found in it match the original.
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // After the head's start tag; without a head, after the doctype (a meta
  // element before it would put the document in quirks mode).
  std::size_t at = 0;
  for (std::size_t head = lower.find("<head"); head != std::string::npos; head = lower.find("<head", head + 1)) {
    char next = head + 5 < lower.size() ? lower[head + 5] : '\0';
    // Skips tags such as "<header" by accepting "<head" only when followed by '>', whitespace or
    // '/'. Only the first real head tag is used.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') continue;
    std::size_t end = lower.find('>', head);
    if (end != std::string::npos) at = end + 1;
    break;
  }
  // The doctype counts only at offset 0; anything before it, even whitespace, means the meta goes
  // at the very start.
  if (at == 0 && lower.compare(0, 9, "<!doctype") == 0) {
    std::size_t end = lower.find('>');
    if (end != std::string::npos) at = end + 1;
  }
  html.insert(at, meta);
  return html;
}

}  // namespace orvanite::framework
