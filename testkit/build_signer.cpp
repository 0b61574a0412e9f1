/*
 * Generates a small launcher build with its signed manifest and matching policy for tests.
 * BuildBuilder keeps two parallel records, the manifest JSON and the generated bytes in files_;
 * payload() turns the JSON into text, and envelope() signs that text with a TestSigningKey. Edits
 * to the manifest must therefore come before envelope(), since an envelope already made does not
 * follow them. The free functions make unusual inputs for a verifier: positional array records, an
 * S raised by L, and an R or public key of small order.
 */
#include "testkit/build_signer.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

#include "base/crypto.hpp"

namespace varn::testkit {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                      0,    0,    0,    0,    0,    0,    0,    0,
                                                      0,    0,    0,    0,    0,    0,    0,    0x10};

// The identity point (x = 0, y = 1): order 1, which divides 8.
constexpr std::array<std::uint8_t, 32> kIdentityPoint = {1};

// sodium_init returns 0 on the first call, 1 when the library is already set up and -1 on failure,
// so repeated calls pass and only a negative result throws.
void init_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
}

// The span borrows the text's memory, so the text must outlive every use of it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// These lists fix each member's position in the array form, so reordering one changes every array
// payload. They are static because callers receive a pointer to them; an unknown record name gives
// nullptr.
const std::vector<std::string_view>* record_order(std::string_view record) {
  static const std::vector<std::string_view> manifest = {
      "schema_version", "build_id", "release_channel", "version", "loader", "generated_at",
      "sequence", "java_major", "java", "files", "strict_directories", "launch"};
  static const std::vector<std::string_view> java = {"executable_path", "version"};
  static const std::vector<std::string_view> file = {"path", "size", "sha256", "url", "managed", "kind", "provenance"};
  static const std::vector<std::string_view> provenance = {
      "project", "version", "official_source", "upstream_sha256", "authenticode_required", "authenticode_publisher"};
  static const std::vector<std::string_view> launch = {
      "main_class", "classpath", "natives_directory", "assets_directory", "asset_index",
      "jvm_arguments", "game_arguments", "auto_connect_mode", "join_proof_mod_path"};
  if (record == "manifest") return &manifest;
  if (record == "java") return &java;
  if (record == "file") return &file;
  if (record == "provenance") return &provenance;
  if (record == "launch") return &launch;
  return nullptr;
}

// Declared ahead because to_array and nested_to_array call each other, one level of nesting at a
// time.
Json to_array(const Json& record, std::string_view name);

// Converts a member's value only where the member is itself a record or the list of file records.
// Scalars, null and other arrays come back unchanged, so a null provenance stays null and
// strict_directories stays a plain list.
Json nested_to_array(std::string_view member, const Json& value) {
  if (!value.is_object() && !(member == "files" && value.is_array())) return value;
  if (member == "java") return to_array(value, "java");
  if (member == "launch") return to_array(value, "launch");
  if (member == "provenance") return to_array(value, "provenance");
  if (member == "files") {
    Json out = Json::array();
    // Entries that are not objects are carried over as they are, so a malformed entry planted by a
    // test survives the conversion.
    for (const auto& entry : value) out.push_back(entry.is_object() ? to_array(entry, "file") : entry);
    return out;
  }
  return value;
}

// The name must be one that record_order knows, because the result is dereferenced directly.
// Members missing from the record are skipped rather than filled with null, so later ones move up:
// a java record holding only version 17.0.9 becomes a one-element array.
Json to_array(const Json& record, std::string_view name) {
  const auto& order = *record_order(name);
  Json out = Json::array();
  for (std::string_view member : order) {
    auto found = record.find(std::string(member));
    if (found != record.end()) out.push_back(nested_to_array(member, *found));
  }
  // Members outside the known order go at the end, unconverted, so an extra member in the object
  // form becomes an extra trailing element and the known positions stay put.
  for (const auto& [key, value] : record.items()) {
    if (std::find(order.begin(), order.end(), key) == order.end()) out.push_back(value);
  }
  return out;
}

// Anything with an executable extension needs provenance whatever its kind; other files are exempt
// only as asset or config. So assets/indexes/5.json of kind asset needs none, while a .jar of kind
// config does. A path without a dot is compared whole: java/bin/java matches no extension and
// qualifies through its kind.
bool needs_provenance(std::string_view path, std::string_view kind) {
  const auto dot = path.rfind('.');
  std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
  // Folds ASCII letters only, so the result does not depend on the locale and DLL counts as dll.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool executable = extension == "exe" || extension == "dll" || extension == "jar" || extension == "so" ||
                          extension == "dylib";
  return executable || (kind != "asset" && kind != "config");
}

}  // namespace

// The seed is kept beside the key pair because sign_with_small_order_r derives the secret scalar
// from it again.
TestSigningKey::TestSigningKey(std::string key_id, const Ed25519Seed& seed) : key_id_(std::move(key_id)), seed_(seed) {
  init_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed_.data());
}

TestSigningKey TestSigningKey::generate(std::string key_id) {
  Ed25519Seed seed{};
  random_fill(seed);
  return TestSigningKey(std::move(key_id), seed);
}

// The same seed gives the same key pair, and Ed25519 signing is deterministic, so signatures made
// with it can be reproduced.
TestSigningKey TestSigningKey::from_seed(std::string key_id, const Ed25519Seed& seed) {
  return TestSigningKey(std::move(key_id), seed);
}

std::string TestSigningKey::public_key_base64() const { return base64_encode(public_key_); }

// An empty span may carry a null data pointer, so a static byte stands in for it with length 0.
// The length output is not requested because a detached signature has a fixed size.
std::vector<std::uint8_t> TestSigningKey::sign(std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> signature(crypto_sign_BYTES);
  static const std::uint8_t empty = 0;
  crypto_sign_detached(signature.data(), nullptr, message.empty() ? &empty : message.data(), message.size(),
                       secret_key_.data());
  return signature;
}

std::vector<std::uint8_t> TestSigningKey::sign(std::string_view message) const { return sign(bytes_of(message)); }

// Makes a signature whose R is the identity point yet which satisfies the Ed25519 equation. With r
// = 0, S is just k * a, so S * B = k * A = R + k * A. Only a check on the order of R can tell it
// from an ordinary signature.
std::vector<std::uint8_t> TestSigningKey::sign_with_small_order_r(std::span<const std::uint8_t> message) const {
  // a: the clamped first half of SHA-512(seed), reduced mod L.
  std::array<std::uint8_t, 64> expanded{};
  crypto_hash_sha512(expanded.data(), seed_.data(), seed_.size());
  // Standard Ed25519 clamping: clearing the low three bits makes the scalar a multiple of 8, then
  // bit 255 is cleared and bit 254 set.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // The reduction reads 64 bytes, so the hash's upper half must be zeroed or it would be added
  // into the scalar.
  std::fill(expanded.begin() + 32, expanded.end(), 0);
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), expanded.data());

  // k = SHA-512(R || A || M) mod L
  crypto_hash_sha512_state state;
  // The order R, A, M is fixed by Ed25519; a verifier recomputes k from the same bytes, so any
  // other order would break the equation.
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, kIdentityPoint.data(), kIdentityPoint.size());
  crypto_hash_sha512_update(&state, public_key_.data(), public_key_.size());
  if (!message.empty()) crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());

  std::vector<std::uint8_t> signature(64);
  std::copy(kIdentityPoint.begin(), kIdentityPoint.end(), signature.begin());
  // S fills bytes 32 to 63, after R. The multiplication is modulo L, so S is in canonical range.
  crypto_core_ed25519_scalar_mul(signature.data() + 32, k.data(), a.data());
  return signature;
}

// Adds L to the S half of a signature, which must hold 64 bytes with S below L. The base point has
// order L, so the equation still holds and only a range check on S tells the two apart. The
// addition runs byte by byte from the low end: 0x20 + 0xed = 0x10d stores 0x0d and carries 1.
std::vector<std::uint8_t> signature_with_s_plus_l(std::span<const std::uint8_t> signature) {
  std::vector<std::uint8_t> out(signature.begin(), signature.end());
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = out[32 + i] + kGroupOrder[i] + carry;
    out[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return out;  // S < L, so S + L < 2^254: no carry out, top bit still clear
}

// With the identity as public key A, k * A is the identity for every message, so the hash no
// longer ties a signature to its message.
std::string small_order_public_key_base64() { return base64_encode(kIdentityPoint); }

// R is the identity and S is 0, so under the small-order key both sides of the equation are the
// identity, whatever the message.
std::vector<std::uint8_t> small_order_key_signature() {
  std::vector<std::uint8_t> signature(64, 0);
  std::copy(kIdentityPoint.begin(), kIdentityPoint.end(), signature.begin());
  return signature;
}

// Joins the three strings without checking them, so a test can pair a payload with a foreign
// signature or broken base64. In the array form the position alone tells them apart: key id,
// payload, signature.
std::string envelope_text(std::string_view key_id, std::string_view payload_base64, std::string_view signature_base64,
                          RecordForm form) {
  Json envelope;
  if (form == RecordForm::object) {
    envelope = Json::object();
    envelope["key_id"] = key_id;
    envelope["payload"] = payload_base64;
    envelope["signature"] = signature_base64;
  } else {
    envelope = Json::array({key_id, payload_base64, signature_base64});
  }
  return write_json(envelope);
}

// The signature covers the raw payload text, not its base64 form. The form argument shapes only
// the envelope; the payload's own form is settled before this call.
std::string signed_envelope(const TestSigningKey& key, std::string_view payload, RecordForm form) {
  return envelope_text(key.key_id(), base64_encode(bytes_of(payload)), base64_encode(key.sign(payload)), form);
}

Json manifest_to_array_form(const Json& manifest) { return to_array(manifest, "manifest"); }

// options_ must be set first, because add_file draws on its seed and origin. The java and launch
// records name paths that are added as files at the end, so renaming one there means renaming it
// here too.
BuildBuilder::BuildBuilder(BuildBuilderOptions options) : options_(std::move(options)) {
  manifest_ = Json::object();
  manifest_["schema_version"] = 1;
  manifest_["build_id"] = options_.build_id;
  manifest_["release_channel"] = options_.release_channel;
  manifest_["version"] = "1.20.1-varn.3";
  manifest_["loader"] = "forge";
  manifest_["generated_at"] = options_.generated_at;
  manifest_["sequence"] = options_.sequence;
  manifest_["java_major"] = 17;
  manifest_["java"] = Json{{"executable_path", "java/bin/java"}, {"version", "17.0.9"}};
  manifest_["files"] = Json::array();
  manifest_["strict_directories"] = Json::array({"java", "libraries", "mods", "natives"});
  manifest_["launch"] = Json{{"main_class", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                             {"classpath", Json::array({"libraries/client.jar", "libraries/bootstrap.jar"})},
                             {"natives_directory", "natives"},
                             {"assets_directory", "assets"},
                             {"asset_index", "5"},
                             {"jvm_arguments", Json::array({"-Dfml.earlyprogresswindow=false"})},
                             {"game_arguments", Json::array({"--username", "${auth_player_name}"})},
                             {"auto_connect_mode", "quick_play"},
                             {"join_proof_mod_path", "mods/varn-join-proof.jar"}};
  add_file("java/bin/java", "java", 1500);
  add_file("libraries/client.jar", "client", 4000);
  add_file("libraries/bootstrap.jar", "library", 900);
  add_file("mods/varn-join-proof.jar", "mod", 700);
  add_file("natives/liblwjgl.so", "native", 1200);
  add_file("assets/indexes/5.json", "asset", 300);
  add_file("config/forge-client.toml", "config", 120);
}

// Replaces a file's bytes and brings size, sha256 and the upstream hash along, so manifest and
// content still agree. To make them disagree on purpose, edit the entry that file() returns
// instead.
void BuildBuilder::set_content(std::string_view path, std::vector<std::uint8_t> content) {
  Json& entry = file(path);
  for (BuildFile& built : files_) {
    if (built.path != path) continue;
    built.content = std::move(content);
    built.sha256 = hex_lower(sha256(built.content));
    entry["size"] = built.content.size();
    entry["sha256"] = built.sha256;
    // Files without provenance hold null here and have no upstream hash to update.
    if (entry["provenance"].is_object()) entry["provenance"]["upstream_sha256"] = built.sha256;
    return;
  }
  throw std::out_of_range("no built file at " + std::string(path));
}

// Returns the live manifest entry, so changes show in the next payload() but leave the generated
// bytes in files_ untouched. Entries that are not objects are passed over.
Json& BuildBuilder::file(std::string_view path) {
  for (auto& entry : manifest_["files"]) {
    if (entry.is_object() && entry.value("path", std::string()) == path) return entry;
  }
  throw std::out_of_range("no manifest file at " + std::string(path));
}

Json& BuildBuilder::add_file(std::string path, std::string kind, std::size_t size) {
  init_sodium();
  // Contents depend only on the builder's seed and the path, so a build can be rebuilt byte
  // for byte and a file keeps its bytes when others are added.
  std::array<std::uint8_t, 32> file_seed{};
  // The newline keeps seed and path apart: seed 1 with path 2a and seed 12 with path a would
  // otherwise both give 12a.
  const std::string label = std::to_string(options_.seed) + "\n" + path;
  // The hash turns a label of any length into the 32 bytes that the deterministic generator takes
  // as its seed.
  crypto_generichash(file_seed.data(), file_seed.size(), reinterpret_cast<const unsigned char*>(label.data()),
                     label.size(), nullptr, 0);
  std::vector<std::uint8_t> content(size);
  if (size > 0) randombytes_buf_deterministic(content.data(), size, file_seed.data());
  return add_file(std::move(path), std::move(kind), std::move(content));
}

// Drops the file from the manifest and from files_. The java and launch records are left alone, so
// removing libraries/client.jar leaves the classpath naming it.
void BuildBuilder::remove_file(std::string_view path) {
  auto& entries = manifest_["files"];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_object() && entries[i].value("path", std::string()) == path) {
      entries.erase(i);
      std::erase_if(files_, [&](const BuildFile& built) { return built.path == path; });
      return;
    }
  }
  throw std::out_of_range("no manifest file at " + std::string(path));
}

Json& BuildBuilder::add_file(std::string path, std::string kind, std::vector<std::uint8_t> content) {
  // Read before the content is moved into the BuildFile on the next line.
  const std::size_t size = content.size();
  BuildFile built{path, kind, std::move(content), ""};
  built.sha256 = hex_lower(sha256(built.content));

  Json entry = Json::object();
  entry["path"] = path;
  entry["size"] = size;
  entry["sha256"] = built.sha256;
  entry["url"] = url_for(path);
  entry["managed"] = true;
  entry["kind"] = kind;
  if (needs_provenance(path, kind)) {
    const auto slash = path.rfind('/');
    // The project is the bare file name: libraries/client.jar gives client.jar, and a path without
    // a slash is used whole.
    entry["provenance"] = Json{{"project", path.substr(slash == std::string::npos ? 0 : slash + 1)},
                               {"version", "1.0.0"},
                               {"official_source", options_.origin + "/upstream/" + path},
                               {"upstream_sha256", built.sha256},
                               {"authenticode_required", false},
                               {"authenticode_publisher", nullptr}};
  } else {
    // An explicit null rather than a missing member, so the array form keeps all seven positions
    // of a file record.
    entry["provenance"] = nullptr;
  }
  files_.push_back(std::move(built));
  manifest_["files"].push_back(std::move(entry));
  return manifest_["files"].back();
}

// Looks in files_, not in the manifest, so it returns the real bytes even after a test has altered
// the manifest entry.
const BuildFile& BuildBuilder::content(std::string_view path) const {
  for (const auto& built : files_) {
    if (built.path == path) return built;
  }
  throw std::out_of_range("no generated file at " + std::string(path));
}

std::string BuildBuilder::url_for(std::string_view path) const { return options_.origin + "/files/" + std::string(path); }

std::string BuildBuilder::payload(RecordForm form) const {
  return write_json(form == RecordForm::object ? manifest_ : manifest_to_array_form(manifest_));
}

// The form applies to the payload only; the envelope around it takes signed_envelope's default.
std::string BuildBuilder::envelope(const TestSigningKey& key, RecordForm form) const {
  return signed_envelope(key, payload(form));
}

Json signed_build_policy(const TestSigningKey& key, const std::string& api_origin, const std::string& files_origin,
                         const std::string& approval_reference) {
  Json policy = Json::object();
  policy["api_origin"] = api_origin;
  policy["approved_sources"] = Json::array({Json{
      {"origin", files_origin},
      {"kinds", Json::array({"asset", "client", "library", "mod", "native", "java", "project_core", "config"})},
      {"official_project_url", files_origin + "/project"},
      {"owner_approval_reference", approval_reference}}});
  // Keyed by the same key id that the envelope carries, which lets a reader of both find the
  // public key for a signature.
  policy["manifest_public_keys"] = Json{{key.key_id(), key.public_key_base64()}};
  policy["minimum_sequence"] = Json::object();
  policy["max_manifest_bytes"] = 4194304;
  policy["max_file_bytes"] = 2147483648ULL;
  policy["max_build_bytes"] = 34359738368ULL;
  policy["max_files"] = 100000;
  policy["download_concurrency"] = 4;
  policy["microsoft_client_id"] = nullptr;
  return policy;
}

// Passes the builder's own origin as the approved source, the same prefix that url_for puts before
// each file path.
Json BuildBuilder::policy(const TestSigningKey& key) const {
  return signed_build_policy(key, "https://api.varnolet.test", options_.origin, "test approval 1");
}

// Accepts exactly 64 lowercase hex digits, followed at most by spaces and newlines; uppercase
// digits, leading blanks or a carriage return give nullopt. Each pair makes one byte, high digit
// first: 1f becomes 1 * 16 + 15 = 31.
std::optional<Ed25519Seed> seed_from_hex(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    unsigned value = 0;
    for (char c : text.substr(i * 2, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else return std::nullopt;
    }
    seed[i] = static_cast<std::uint8_t>(value);
  }
  return seed;
}

}  // namespace varn::testkit
