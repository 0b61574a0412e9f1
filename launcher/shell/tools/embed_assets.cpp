// Build step: compresses the page's files with brotli into a C++ constant table and computes
// the CSP hash sources the asset handler appends to script-src.
//
//   embed_assets --out FILE.cpp --symbol NAME --root DIR [--script-hash KEY] FILE...
//
// Each FILE (relative to DIR) becomes the key "/FILE". --script-hash names the key whose
// SHA-256 goes into the list that applies to every HTML file.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string key;
  std::string plain;
  std::string compressed;
  std::vector<std::string> inline_hashes;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "embed_assets: cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 64;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::cerr << "embed_assets: sha256 failed\n";
    std::exit(1);
  }
  unsigned char base64[64] = {};
  int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written)) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Hashes of the inline <script> elements (those without a src attribute) of an HTML file.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = folded.substr(at, tag_end - at);
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) hashes.push_back(sha256_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return hashes;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, symbol, root, hash_key;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "embed_assets: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--out") out_path = value();
    else if (arg == "--symbol") symbol = value();
    else if (arg == "--root") root = value();
    else if (arg == "--script-hash") hash_key = value();
    else files.push_back(arg);
  }
  if (out_path.empty() || symbol.empty() || root.empty() || files.empty()) {
    std::cerr << "usage: embed_assets --out FILE --symbol NAME --root DIR [--script-hash KEY] FILE...\n";
    return 2;
  }

  std::vector<Entry> entries;
  for (const auto& file : files) {
    Entry entry{"/" + file, read_file(root + "/" + file), {}, {}};
    entry.compressed = compress(entry.plain);
    if (entry.key.ends_with(".html")) entry.inline_hashes = inline_script_hashes(entry.plain);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<std::string> global_hashes;
  if (!hash_key.empty()) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == hash_key; });
    if (it == entries.end()) {
      std::cerr << "embed_assets: no file for --script-hash " << hash_key << "\n";
      return 1;
    }
    global_hashes.push_back(sha256_source(it->plain));
  }

  std::ostringstream out;
  out << "// Generated by embed_assets; do not edit.\n#include \"shell/assets.hpp\"\n\nnamespace varn {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << ": " << entries[i].plain.size() << " plain, " << entries[i].compressed.size()
        << " stored\nconstexpr std::uint8_t kData" << i << "[] = {";
    write_bytes(out, entries[i].compressed);
    out << "\n};\n";
    out << "constexpr std::string_view kInline" << i << "[] = {";
    for (const auto& h : entries[i].inline_hashes) out << "\"" << h << "\", ";
    out << "\"\"};\n";
  }
  out << "constexpr EmbeddedAsset kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out << "    {\"" << entries[i].key << "\", kData" << i << ", " << entries[i].plain.size() << ", {kInline" << i
        << ", " << entries[i].inline_hashes.size() << "}},\n";
  out << "};\nconstexpr std::string_view kScriptHashes[] = {";
  for (const auto& h : global_hashes) out << "\"" << h << "\", ";
  out << "\"\"};\n}  // namespace\n\nextern const AssetTable " << symbol << ";\nconst AssetTable " << symbol
      << "{kEntries, {kScriptHashes, " << global_hashes.size() << "}};\n\n}  // namespace varn\n";

  // Rewrite only on change, so an unchanged page does not rebuild the program.
  std::string text = out.str();
  {
    std::ifstream existing(out_path, std::ios::binary);
    if (existing) {
      std::ostringstream old;
      old << existing.rdbuf();
      if (old.str() == text) return 0;
    }
  }
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::cerr << "embed_assets: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
