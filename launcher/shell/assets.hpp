#pragma once
// The page's files compiled into the program as brotli streams, and the answers the asset
// handler gives for a path of the local app origin.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn {

struct EmbeddedAsset {
  std::string_view path;                              // absolute on the local app origin: "/app.js"
  std::span<const std::uint8_t> brotli;               // the whole file, no container
  std::size_t plain_size = 0;
  std::span<const std::string_view> inline_script_hashes;  // HTML only: its own inline scripts
};

// Written by the embed tool: entries sorted by path, the script hashes of every HTML file.
struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::string_view> script_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// The plain file; none when the stream is damaged or its size differs from the recorded one.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);

// By the path's extension; unknown extensions are served as opaque bytes.
std::string_view content_type_for(std::string_view path);

struct AssetResponse {
  std::string path;  // the file actually served (after the fallback)
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // includes Content-Type
  std::string body;
};

// A path that names no file is answered with "/index.html"; none only when that is missing too
// or a stream cannot be decoded.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view path, std::string_view origin,
                                         std::string_view configured_policy);

}  // namespace varn
