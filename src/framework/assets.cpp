#include "framework/assets.h"

#include <brotli/decode.h>

#include <array>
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
  for (const auto& [ext, type] : TYPES) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return err("brotli: out of memory");
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult result;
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
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return err(error);
  return out;
}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
  for (const auto& a : table_)
    if (a.path == path) return &a;
  return nullptr;
}

std::string EmbeddedAssets::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") return "/index.html";
  if (find(path)) return path;
  if (auto html = path + ".html"; find(html)) return html;
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto index = dir + "/index.html"; find(index)) return index;
  return "/index.html";
}

Result<ServedAsset> EmbeddedAssets::serve(std::string_view request_path) const {
  std::string path = resolve(request_path);
  const EmbeddedAsset* asset = find(path);
  if (!asset) return err(fmt::format("asset not found: {}", path));
  auto bytes = brotli_decompress(asset->data, asset->size);
  if (!bytes) return err(bytes.error());
  return ServedAsset{path, mime_type_for(path), std::move(*bytes)};
}

}  // namespace orvanite::framework
