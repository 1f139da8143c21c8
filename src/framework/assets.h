// Web assets compiled into the program, Brotli-compressed, served decompressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace orvanite::framework {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string mime_type;
  std::string bytes;
};

std::string mime_type_for(std::string_view path);
Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The HTML document with the policy as a meta element first in its head,
// before any script or style it loads; an empty policy changes nothing.
std::string with_content_security_policy(std::string html, std::string_view policy);

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  // HTML documents are served under the content security policy, if any.
  explicit EmbeddedAssets(std::span<const EmbeddedAsset> table, std::string content_security_policy = {})
      : table_(table), content_security_policy_(std::move(content_security_policy)) {}

  const EmbeddedAsset* find(std::string_view path) const;
  // The table entry that answers a request path: "/" is "/index.html"; a
  // path not in the table is tried with ".html", then with "/index.html"
  // appended, and is otherwise answered with "/index.html".
  std::string resolve(std::string_view request_path) const;
  Result<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::span<const EmbeddedAsset> table_;
  std::string content_security_policy_;
};

}  // namespace orvanite::framework
