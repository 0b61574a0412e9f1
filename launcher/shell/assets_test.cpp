/*
 * Compares the page files compiled into the program with the same files read from disk, so the
 * embed step and the decoder are checked together. The tests for damaged streams and for a missing
 * page build small brotli streams of their own, since a correct table cannot show those failures.
 * The handler tests go through serve_asset and look at the path served, the type, the headers and
 * the body.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/shell_config.hpp"

namespace varn {

extern const AssetTable kFixturePage;  // testdata/page, embedded by the same build step as the program's

namespace {

// Binary mode keeps the bytes exact for the comparison with the embedded ones. A file that cannot
// be opened reads as an empty text.
std::string read_fixture(std::string_view name) {
  std::ifstream in(std::string(VARN_FIXTURE_PAGE_DIR) + "/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A SHA-256 digest has 32 bytes, which base64 turns into 44 characters, so the 64-byte buffer also
// has room for the NUL that EVP_EncodeBlock adds. The returned count leaves that NUL out.
std::string sha256_base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string compress(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  // The size goes in as the room in the buffer and comes back as the length of the stream; the
  // resize then cuts off the unused tail.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The span only points into the string, so the string must outlive the asset built from it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The marker tells a missing header from one sent with an empty value.
std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return "<absent>";
}

TEST(EmbeddedAssetsTest, TableHoldsEveryFileCompressedAndDecodesToTheSameBytes) {
  ASSERT_EQ(kFixturePage.entries.size(), 3u);
  for (std::string_view name : {"index.html", "app.js", "app.css"}) {
    const EmbeddedAsset* asset = kFixturePage.find("/" + std::string(name));
    ASSERT_NE(asset, nullptr) << name;
    std::string plain = read_fixture(name);
    EXPECT_EQ(asset->plain_size, plain.size());
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(asset->brotli.data()), asset->brotli.size()), plain);
    EXPECT_EQ(decode_asset(*asset), plain) << name;
  }
  // Lookup takes the whole path: neither a near miss nor a name without its leading slash is
  // found.
  EXPECT_EQ(kFixturePage.find("/index.htm"), nullptr);
  EXPECT_EQ(kFixturePage.find("index.html"), nullptr);
}

TEST(EmbeddedAssetsTest, ScriptHashIsTheBase64Sha256OfTheScript) {
  ASSERT_EQ(kFixturePage.script_hashes.size(), 1u);
  std::string expected = "'sha256-" + sha256_base64(read_fixture("app.js")) + "'";
  EXPECT_EQ(kFixturePage.script_hashes[0], expected);
  // Eight characters for the opening quote and the prefix, 44 of base64 and the closing quote make
  // 53.
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_TRUE(kFixturePage.find("/index.html")->inline_script_hashes.empty());  // the page has none
}

TEST(EmbeddedAssetsTest, DamagedOrMisrecordedStreamsAreRefused) {
  std::string plain = "body { color: red }";
  std::string stream = compress(plain);
  EXPECT_EQ(decode_asset(EmbeddedAsset{"/a.css", bytes_of(stream), plain.size(), {}}), plain);
  // The text is 19 bytes long and the stream is intact, so a recorded 18 or 20 is refused for the
  // size alone.
  EXPECT_EQ(decode_asset(EmbeddedAsset{"/a.css", bytes_of(stream), plain.size() - 1, {}}), std::nullopt);
  EXPECT_EQ(decode_asset(EmbeddedAsset{"/a.css", bytes_of(stream), plain.size() + 1, {}}), std::nullopt);
  std::string cut = stream.substr(0, stream.size() - 2);
  EXPECT_EQ(decode_asset(EmbeddedAsset{"/a.css", bytes_of(cut), plain.size(), {}}), std::nullopt);
}

struct ServeCase {
  std::string request;
  std::string served;
  std::string content_type;
};

// Lookup respects case, so "/APP.JS" gets the page instead of the script, and a missing script is
// answered with HTML too.
TEST(AssetHandlerTest, ServesByPathWithTheFallbackToThePage) {
  const ServeCase cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.css", "/app.css", "text/css"},
      {"/", "/index.html", "text/html"},
      {"/servers", "/index.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},
      {"/APP.JS", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto response = serve_asset(kFixturePage, c.request, kLocalOrigin, kPagePolicy);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->path, c.served) << c.request;
    EXPECT_EQ(response->content_type, c.content_type) << c.request;
    EXPECT_EQ(header(*response, "Content-Type"), c.content_type) << c.request;
    EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "varn://localhost") << c.request;
    EXPECT_EQ(response->body, read_fixture(c.served.substr(1))) << c.request;
  }
}

TEST(AssetHandlerTest, OnlyHtmlCarriesThePolicyWithTheScriptHash) {
  auto page = serve_asset(kFixturePage, "/", kLocalOrigin, kPagePolicy);
  ASSERT_TRUE(page);
  std::string csp = header(*page, "Content-Security-Policy");
  // The semicolon straight after the hash shows that it is the last source of script-src.
  EXPECT_NE(csp.find("script-src 'self' " + std::string(kFixturePage.script_hashes[0]) + ";"), std::string::npos)
      << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'none'"), std::string::npos) << csp;
  for (std::string_view path : {"/app.js", "/app.css"}) {
    auto other = serve_asset(kFixturePage, path, kLocalOrigin, kPagePolicy);
    ASSERT_TRUE(other);
    EXPECT_EQ(header(*other, "Content-Security-Policy"), "<absent>") << path;
  }
}

TEST(AssetHandlerTest, NothingIsServedWithoutAPageToFallBackTo) {
  std::string script = "export {}";
  std::string stream = compress(script);
  const EmbeddedAsset entries[] = {{"/app.js", bytes_of(stream), script.size(), {}}};
  // A table with a script but no page: "/app.js" is found directly, while "/" has no entry and
  // neither has its fallback.
  AssetTable table{entries, {}};
  EXPECT_TRUE(serve_asset(table, "/app.js", kLocalOrigin, kPagePolicy));
  EXPECT_FALSE(serve_asset(table, "/", kLocalOrigin, kPagePolicy));
}

TEST(AssetHandlerTest, ContentTypesFollowTheExtension) {
  // Only the last extension counts, as "/x.html.js" shows; the paths need no entry in a table.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"}, {"/app.js", "text/javascript"}, {"/app.css", "text/css"},
      {"/logo.svg", "image/svg+xml"}, {"/x.html.js", "text/javascript"}, {"/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace varn
