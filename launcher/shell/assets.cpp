/*
 * Answers a request for a path from a table of Brotli-compressed assets. serve_asset finds the
 * entry, unpacks it, and builds the headers, adding a content security policy for HTML only. An
 * asset that fails to unpack gives no response at all, not a partial one.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "shell/csp.hpp"

namespace varn {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // A binary search, so entries must be sorted by path in string_view order. It yields the first
  // path not less than the key, hence the equality test after it.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string plain(asset.plain_size, '\0');
  // Holds the room available going in and the bytes written coming out.
  std::size_t decoded_size = plain.size();
  // One extra byte of room would hide a stream longer than recorded, so decode into exactly
  // the recorded size and treat "needs more output" as damage.
  auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                                        reinterpret_cast<std::uint8_t*>(plain.data()));
  // A stream shorter than recorded still decodes successfully, so only the size comparison catches
  // it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.plain_size) return std::nullopt;
  return plain;
}

std::string_view content_type_for(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".woff2")) return "font/woff2";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view path, std::string_view origin,
                                         std::string_view configured_policy) {
  const EmbeddedAsset* asset = table.find(path);
  // An unknown path gets the index page, so path and type below come from the asset found, not
  // from the request.
  if (asset == nullptr) asset = table.find("/index.html");
  if (asset == nullptr) return std::nullopt;
  auto body = decode_asset(*asset);
  if (!body) return std::nullopt;

  AssetResponse response;
  response.path = std::string(asset->path);
  response.content_type = std::string(content_type_for(asset->path));
  response.headers.emplace_back("Content-Type", response.content_type);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (asset->path.ends_with(".html")) {
    // Hashes shared by the whole table come first, then those of this page's inline scripts.
    std::vector<std::string_view> script_hashes(table.script_hashes.begin(), table.script_hashes.end());
    script_hashes.insert(script_hashes.end(), asset->inline_script_hashes.begin(), asset->inline_script_hashes.end());
    CspSources sources{script_hashes, {}};
    response.headers.emplace_back("Content-Security-Policy", html_csp_header(configured_policy, *body, sources));
  }
  // Must follow the policy header, which is computed from the body.
  response.body = std::move(*body);
  return response;
}

}  // namespace varn
