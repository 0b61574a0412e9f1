/*
 * Tests the two steps a build manifest goes through: reading its JSON text into records, and
 * judging those records against the ordered rules and a policy. A test starts from a builder whose
 * default build is accepted, changes a little of its JSON or of the policy, writes the payload and
 * hands it to the reader and, for the rule tests, on to the validator. Most rule checks are rows
 * of a table run by one shared function, with a fixed clock so that time limits can be hit to the
 * second. The reading tests need no policy; they compare records or look only at whether the text
 * was accepted. Edits must be made before the payload is written, since the payload is what gets
 * read.
 */
#include "builds/build_manifest.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "testkit/build_signer.hpp"

namespace varn {
namespace {

using testkit::BuildBuilder;
using testkit::RecordForm;
using testkit::TestSigningKey;

// A fixed clock reading in Unix seconds, so the time rows do not depend on when the tests run. The
// limit it is used to probe is 300 seconds ahead: generated_at of kNow + 300 passes and kNow + 301
// is refused.
constexpr std::int64_t kNow = 1700000000 + 3600;
// Rows use it on both sides of the rollback limit: a floor of 7 equals the sequence and passes, a
// floor of 8 refuses it.
constexpr std::uint64_t kSequence = 7;  // the builder's default

// The code shared by the rows whose fault is a malformed value. Rows wrap it in std::string
// because a string_view does not convert to one implicitly.
constexpr std::string_view kStructure = "MANIFEST_STRUCTURE_INVALID";

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and the tests share one key. The fixed seed gives the same key in each run.
const TestSigningKey& test_key() {
  static const TestSigningKey key = TestSigningKey::from_seed("test-key", testkit::Ed25519Seed{7});
  return key;
}

// Builds the policy through write_json and load_policy, so a row starts from one that load_policy
// accepts. Rows then change the returned struct directly, which lets them set limits load_policy
// would refuse. If loading fails, the failure is recorded and a default Policy is returned,
// because an ASSERT cannot be used in a function that returns a value.
Policy policy_for(const BuildBuilder& builder) {
  auto policy = load_policy(write_json(builder.policy(test_key())));
  EXPECT_TRUE(policy.has_value());
  return policy.value_or(Policy{});
}

// For tests that expect the text to be readable. A failed read is recorded with its description
// and an empty manifest is returned, so the caller goes on and may report further mismatches that
// follow from the first.
BuildManifest read_or_fail(const std::string& text) {
  auto manifest = read_build_manifest(text);
  EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : manifest.error().description);
  return manifest.value_or(BuildManifest{});
}

// Adds up the file sizes as the JSON holds them at the moment of the call, so a row that adds or
// resizes files must do so before calling it. Rows use it to put the policy limit exactly on the
// total or one byte below it.
std::uint64_t total_size(BuildBuilder& builder) {
  std::uint64_t total = 0;
  for (const auto& file : builder.manifest()["files"]) total += file["size"].get<std::uint64_t>();
  return total;
}

// The parentheses matter: with braces, std::string would take the two arguments as a list of
// characters.
std::string repeat(std::size_t count, char c) { return std::string(count, c); }

// A build reduced to one asset and one config file, so no pinned kind needs a strict directory.
void keep_only_data_files(BuildBuilder& b) {
  // Entries are copied into a second array and swapped in after the loop, since replacing "files"
  // while iterating over it would invalidate the iteration.
  Json kept = Json::array();
  for (auto& file : b.manifest()["files"]) {
    if (file["kind"] == "asset" || file["kind"] == "config") kept.push_back(file);
  }
  b.manifest()["files"] = kept;
}

// One table row, filled in by position, so the order of the members is part of every table. The
// last two have defaults, and a row may stop after the code.
struct RuleCase {
  std::string name;
  // Runs on a fresh builder and policy before the payload is written, so it can alter either or
  // both.
  std::function<void(BuildBuilder&, Policy&)> change;
  std::string code;  // empty: the manifest is accepted
  // The caller's sequence_floor. With 0, only the policy's minimum for the channel can cause a
  // rollback refusal.
  std::uint64_t floor = 0;
  // Clock reading in Unix seconds; signed, so that a row can place it before the epoch with -1.
  std::int64_t now = kNow;
};

// Gives each row its own builder and policy, applies the change, then reads and validates the
// result. Nothing carries over between rows, so their order does not affect the outcome.
void run_cases(const std::vector<RuleCase>& cases) {
  for (const auto& row : cases) {
    // Attaches the row's name to any failure reported in this pass of the loop; without it, all
    // rows would fail at the same source line with no hint which one it was.
    SCOPED_TRACE(row.name);
    BuildBuilder builder;
    // Made before the change runs, so the row's own edits to the policy are the last word.
    Policy policy = policy_for(builder);
    row.change(builder, policy);
    auto manifest = read_build_manifest(builder.payload());
    // A rule row must survive reading, or its refusal would come from the reader and say nothing
    // about the rule. The loop continues instead of asserting, because an ASSERT would leave the
    // function and skip the remaining rows.
    if (!manifest) {
      ADD_FAILURE() << "unreadable: " << manifest.error().description;
      continue;
    }
    // Every row runs even after one fails, so a single fault shows all the rules it breaks.
    auto result = validate_build_manifest_at(*manifest, policy, row.floor, row.now);
    // An empty code means the row must be accepted. The streamed error() is evaluated only when
    // the expectation fails, which is the only case in which there is an error to read.
    if (row.code.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else if (result.has_value()) {
      // Kept apart from the comparison below because a successful result holds no error to look
      // at.
      ADD_FAILURE() << "accepted, expected " << row.code;
    } else {
      EXPECT_EQ(result.error().code, row.code);
      // Each refusal in the tables is also expected to be marked as not recoverable.
      EXPECT_FALSE(result.error().recoverable);
    }
  }
}

// Adapts a change that needs only the builder to the two-argument form of RuleCase::change. The
// function is captured by value because the returned lambda outlives the parameter.
auto edit(std::function<void(BuildBuilder&)> change) {
  return [change](BuildBuilder& b, Policy&) { change(b); };
}

// Each row breaks one rule and nothing before it; rows follow the order the rules run in.
TEST(ValidateBuildManifest, EachRuleRefusesWithItsCode) {
  // The fourth value of a row is the caller's floor and the fifth the clock. For "channel minimum
  // above a lower caller floor" the floor is 1 and the policy's minimum is 8; the larger one, 8,
  // applies, so the default sequence of 7 is refused. Taking the caller's floor alone would let it
  // through.
  run_cases({
      {"schema_version 2", edit([](auto& b) { b.manifest()["schema_version"] = 2; }), std::string(kStructure)},
      {"build_id of 31 digits", edit([](auto& b) { b.manifest()["build_id"] = repeat(31, 'a'); }),
       std::string(kStructure)},
      {"release_channel of 65 bytes", edit([](auto& b) { b.manifest()["release_channel"] = repeat(65, 'a'); }),
       std::string(kStructure)},
      {"release_channel with a dot", edit([](auto& b) { b.manifest()["release_channel"] = "st.able"; }),
       std::string(kStructure)},
      {"release_channel with a space", edit([](auto& b) { b.manifest()["release_channel"] = "st able"; }),
       std::string(kStructure)},
      {"empty version", edit([](auto& b) { b.manifest()["version"] = ""; }), std::string(kStructure)},
      {"version of 65 bytes", edit([](auto& b) { b.manifest()["version"] = repeat(65, 'v'); }),
       std::string(kStructure)},
      {"loader Forge", edit([](auto& b) { b.manifest()["loader"] = "Forge"; }), std::string(kStructure)},
      {"java_major 7", edit([](auto& b) { b.manifest()["java_major"] = 7; }), std::string(kStructure)},
      {"java_major 26", edit([](auto& b) { b.manifest()["java_major"] = 26; }), std::string(kStructure)},
      // A zero sequence is malformed, not a rollback, even under a floor it is below.
      {"sequence 0", edit([](auto& b) { b.manifest()["sequence"] = 0; }), std::string(kStructure), 5},
      {"no files", edit([](auto& b) { b.manifest()["files"] = Json::array(); }), std::string(kStructure)},
      {"more files than max_files", [](auto&, Policy& p) { p.max_files = 6; }, std::string(kStructure)},
      {"clock before the epoch", edit([](auto&) {}), std::string(kStructure), 0, -1},
      {"generated_at 0", edit([](auto& b) { b.manifest()["generated_at"] = 0; }), "MANIFEST_TIME_INVALID"},
      {"generated_at now + 301", edit([](auto& b) { b.manifest()["generated_at"] = kNow + 301; }),
       "MANIFEST_TIME_INVALID"},
      {"below the caller's floor", edit([](auto&) {}), "MANIFEST_ROLLBACK_REJECTED", kSequence + 1},
      {"below the channel minimum", [](auto&, Policy& p) { p.minimum_sequence["stable"] = kSequence + 1; },
       "MANIFEST_ROLLBACK_REJECTED"},
      {"channel minimum above a lower caller floor",
       [](auto&, Policy& p) { p.minimum_sequence["stable"] = kSequence + 1; }, "MANIFEST_ROLLBACK_REJECTED", 1},
      {"unsafe path", edit([](auto& b) { b.add_file("mods/../x.jar", "mod", 10); }), "PATH_UNSAFE"},
      {"user data", edit([](auto& b) { b.add_file("Saves/world/level.dat", "asset", 10); }),
       "USER_DATA_PROTECTED"},
      {"managed false", edit([](auto& b) { b.file("assets/indexes/5.json")["managed"] = false; }),
       std::string(kStructure)},
      {"size over max_file_bytes", [](auto&, Policy& p) { p.max_file_bytes = 3999; }, std::string(kStructure)},
      {"upper-case sha256",
       edit([](auto& b) {
         auto& file = b.file("assets/indexes/5.json");
         // A copy of the file's own digest, so its length stays right and letter case is the only
         // thing wrong with it.
         std::string hash = file["sha256"];
         // The cast is needed because std::toupper is undefined for negative values other than
         // EOF, and plain char may be signed.
         for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         file["sha256"] = hash;
       }),
       std::string(kStructure)},
      {"sha256 of 63 digits", edit([](auto& b) { b.file("assets/indexes/5.json")["sha256"] = repeat(63, 'a'); }),
       std::string(kStructure)},
      {"paths differing in ASCII case",
       edit([](auto& b) { b.add_file("Mods/Varn-Join-Proof.jar", "mod", 10); }), std::string(kStructure)},
      {"paths differing in non-ASCII case",
       edit([](auto& b) {
         // The two names are the UTF-8 forms of U+00C4 and U+00E4. They differ in case only, so
         // treating them as a repeat takes lower-casing beyond ASCII.
         b.add_file("mods/\xC3\x84.jar", "mod", 10);  // Ä
         b.add_file("mods/\xC3\xA4.jar", "mod", 10);  // ä
       }),
       std::string(kStructure)},
      // Lower-case ASCII paths are compared as they stand, others by a lower-cased copy: a
      // repeat is caught whichever kind comes first.
      {"upper-case ASCII path before its lower-case twin",
       edit([](auto& b) {
         // The first path is remembered as its lower-cased copy "mods/b.jar", which the second
         // path then matches as it stands.
         b.add_file("mods/B.jar", "mod", 10);
         b.add_file("mods/b.jar", "mod", 10);
       }),
       std::string(kStructure)},
      {"Kelvin sign after the ASCII k it lower-cases to",
       edit([](auto& b) {
         // The opposite order: the plain path comes first as it stands, and the copy of the
         // second, with U+212A lowered to "k", becomes the same "mods/k.jar".
         b.add_file("mods/k.jar", "mod", 10);
         b.add_file("mods/\xE2\x84\xAA.jar", "mod", 10);  // U+212A
       }),
       std::string(kStructure)},
      {"total one byte over max_build_bytes",
       [](auto& b, Policy& p) { p.max_build_bytes = total_size(b) - 1; }, "BUILD_TOO_LARGE"},
      // Only a policy that load_policy would refuse lets sizes reach 2^64; the sum must still
      // not wrap around to something small.
      {"total overflowing 64 bits",
       [](auto& b, Policy& p) {
         // Both limits are raised to 2^64 - 1 so that neither the per-file nor the total limit
         // refuses the build first. With one file at 2^64 - 1, a single further byte would wrap
         // the sum to 0. The row expects the structure code, not BUILD_TOO_LARGE.
         p.max_file_bytes = p.max_build_bytes = std::numeric_limits<std::uint64_t>::max();
         b.file("java/bin/java")["size"] = std::numeric_limits<std::uint64_t>::max();
       },
       std::string(kStructure)},
      {"url on another origin",
       edit([](auto& b) { b.file("assets/indexes/5.json")["url"] = "https://elsewhere.test/5.json"; }),
       "SOURCE_NOT_APPROVED"},
      {"url over http",
       edit([](auto& b) { b.file("assets/indexes/5.json")["url"] = "http://cdn.varnolet.test/files/5.json"; }),
       "INSECURE_SOURCE"},
      {"tar.gz archive", edit([](auto& b) { b.add_file("mods/pack.tar.gz", "mod", 10); }),
       "COMPONENT_FORMAT_UNSUPPORTED"},
      {"installer in capitals", edit([](auto& b) { b.add_file("config/Setup.MSI", "config", 10); }),
       "COMPONENT_FORMAT_UNSUPPORTED"},
      {"pinned kind without provenance",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"] = nullptr; }), "COMPONENT_PROVENANCE_REQUIRED"},
      {"jar of kind asset without provenance",
       edit([](auto& b) { b.add_file("assets/tool.jar", "asset", 10)["provenance"] = nullptr; }),
       "COMPONENT_PROVENANCE_REQUIRED"},
      {"EXE of kind config without provenance",
       edit([](auto& b) { b.add_file("config/Tool.EXE", "config", 10)["provenance"] = nullptr; }),
       "COMPONENT_PROVENANCE_REQUIRED"},
      {"project of three spaces",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["project"] = "   "; }), std::string(kStructure)},
      {"version of ideographic space",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["version"] = "\xE3\x80\x80"; }),
       std::string(kStructure)},
      {"version of 129 bytes",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["version"] = repeat(129, '1'); }),
       std::string(kStructure)},
      {"official source unapproved",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["official_source"] = "https://elsewhere.test/"; }),
       "SOURCE_NOT_APPROVED"},
      {"upstream checksum differs",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["upstream_sha256"] = repeat(64, '0'); }),
       "UPSTREAM_CHECKSUM_MISMATCH"},
      {"code signature asked for a jar",
       edit([](auto& b) {
         auto& provenance = b.file("libraries/client.jar")["provenance"];
         // A publisher is given as well, so the only fault left is that the file is a jar.
         provenance["authenticode_required"] = true;
         provenance["authenticode_publisher"] = "Varnolet";
       }),
       std::string(kStructure)},
      {"code signature without publisher",
       edit([](auto& b) { b.add_file("natives/tool.dll", "native", 10)["provenance"]["authenticode_required"] = true; }),
       std::string(kStructure)},
      {"code signature with blank publisher",
       edit([](auto& b) {
         // The publisher set below is present and not empty but holds only white space, which
         // counts as missing. The row before it leaves the publisher out altogether.
         auto& provenance = b.add_file("natives/tool.dll", "native", 10)["provenance"];
         provenance["authenticode_required"] = true;
         provenance["authenticode_publisher"] = " \t";
       }),
       std::string(kStructure)},
      // Well-formed, but this platform has nothing to prove a Windows signature with.
      {"code signature on a DLL with publisher",
       edit([](auto& b) {
         // The capital extension lower-cases to "dll", so the request is accepted as well formed
         // and the refusal changes from the structure code to CODE_SIGNATURE_INVALID.
         auto& provenance = b.add_file("natives/Tool.DLL", "native", 10)["provenance"];
         provenance["authenticode_required"] = true;
         provenance["authenticode_publisher"] = "Varnolet";
       }),
       "CODE_SIGNATURE_INVALID"},
      {"jar of kind asset with provenance", edit([](auto& b) { b.add_file("assets/tool.jar", "asset", 10); }),
       std::string(kStructure)},
      {"strict directory over user data",
       edit([](auto& b) { b.manifest()["strict_directories"].push_back("logs"); }), "USER_DATA_PROTECTED"},
      {"strict directory holding no file",
       edit([](auto& b) { b.manifest()["strict_directories"].push_back("shaderpacks"); }), std::string(kStructure)},
      {"strict directory that is only a name prefix",
       edit([](auto& b) { b.manifest()["strict_directories"].push_back("mod"); }), std::string(kStructure)},
      {"mod outside strict directories",
       edit([](auto& b) { b.manifest()["strict_directories"] = Json::array({"java", "libraries", "natives"}); }),
       "STRICT_EXECUTABLE_DIRECTORY_REQUIRED"},
      {"no strict directories with pinned files",
       edit([](auto& b) { b.manifest()["strict_directories"] = Json::array(); }),
       "STRICT_EXECUTABLE_DIRECTORY_REQUIRED"},
      {"natives outside strict directories", edit([](auto& b) { b.launch()["natives_directory"] = "assets"; }),
       "STRICT_NATIVE_DIRECTORY_REQUIRED"},
      {"no strict directories and no pinned files",
       edit([](auto& b) {
         // With the pinned kinds gone, the executable-directory rule has nothing to refuse even
         // though the list is empty, so the natives rule decides. In the earlier row that keeps
         // the pinned files, the same empty list gives STRICT_EXECUTABLE_DIRECTORY_REQUIRED.
         keep_only_data_files(b);
         b.manifest()["strict_directories"] = Json::array();
       }),
       "STRICT_NATIVE_DIRECTORY_REQUIRED"},
      {"java path over user data", edit([](auto& b) { b.manifest()["java"]["executable_path"] = "logs/java"; }),
       "USER_DATA_PROTECTED"},
      {"java path names a library",
       edit([](auto& b) { b.manifest()["java"]["executable_path"] = "libraries/client.jar"; }),
       std::string(kStructure)},
      {"blank java version", edit([](auto& b) { b.manifest()["java"]["version"] = " "; }), std::string(kStructure)},
      // Under "natives" byte for byte, so rule 14 passes; the empty last segment does not.
      {"natives directory with a final slash", edit([](auto& b) { b.launch()["natives_directory"] = "natives/"; }),
       "PATH_UNSAFE"},
      {"assets directory with traversal", edit([](auto& b) { b.launch()["assets_directory"] = "../assets"; }),
       "PATH_UNSAFE"},
      {"empty classpath", edit([](auto& b) { b.launch()["classpath"] = Json::array(); }), std::string(kStructure)},
      // Counted before any entry is looked at: the entries here would fail rule 19.
      {"classpath of 4097 entries",
       edit([](auto& b) { b.launch()["classpath"] = Json(std::vector<std::string>(4097, "logs/x.jar")); }),
       std::string(kStructure)},
      {"empty main class", edit([](auto& b) { b.launch()["main_class"] = ""; }), std::string(kStructure)},
      {"main class with a semicolon", edit([](auto& b) { b.launch()["main_class"] = "net.Main;x"; }),
       std::string(kStructure)},
      {"empty asset index", edit([](auto& b) { b.launch()["asset_index"] = ""; }), std::string(kStructure)},
      {"asset index with a slash", edit([](auto& b) { b.launch()["asset_index"] = "a/b"; }), std::string(kStructure)},
      {"classpath entry over user data", edit([](auto& b) { b.launch()["classpath"].push_back("logs/x.jar"); }),
       "USER_DATA_PROTECTED"},
      {"classpath entry of kind mod",
       edit([](auto& b) { b.launch()["classpath"].push_back("mods/varn-join-proof.jar"); }), std::string(kStructure)},
      {"classpath entry not in files",
       edit([](auto& b) { b.launch()["classpath"].push_back("libraries/missing.jar"); }), std::string(kStructure)},
      {"join-proof mod names a library",
       edit([](auto& b) { b.launch()["join_proof_mod_path"] = "libraries/bootstrap.jar"; }), "JOIN_PROOF_MOD_REQUIRED"},
      {"JVM argument of 4097 bytes",
       edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-D" + repeat(4095, 'x')); }),
       "LAUNCH_ARGUMENT_FORBIDDEN"},
      {"response file", edit([](auto& b) { b.launch()["game_arguments"].push_back("@args.txt"); }),
       "LAUNCH_ARGUMENT_FORBIDDEN"},
      {"NUL byte", edit([](auto& b) { b.launch()["game_arguments"].push_back(std::string("a\0b", 3)); }),
       "LAUNCH_ARGUMENT_FORBIDDEN"},
      {"join ticket placeholder",
       edit([](auto& b) { b.launch()["game_arguments"].push_back("--t=${join_ticket}"); }),
       "LAUNCH_ARGUMENT_FORBIDDEN"},
      // Also a forbidden JVM option, but the credential test runs first.
      {"access token in a JVM argument",
       edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Djava.security=${auth_access_token}"); }),
       "LAUNCH_ARGUMENT_FORBIDDEN"},
      {"refresh token", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Dr=${refresh_token}"); }),
       "LAUNCH_ARGUMENT_FORBIDDEN"},
      {"auto connect mode in capitals", edit([](auto& b) { b.launch()["auto_connect_mode"] = "QUICK_PLAY"; }),
       std::string(kStructure)},
      {"--width", edit([](auto& b) { b.launch()["game_arguments"].push_back("--width"); }),
       "GAME_ARGUMENT_FORBIDDEN"},
      {"--server alone", edit([](auto& b) { b.launch()["game_arguments"].push_back("--server"); }),
       "GAME_ARGUMENT_FORBIDDEN"},
      {"-Xmx4G", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Xmx4G"); }), "JVM_ARGUMENT_FORBIDDEN"},
      {"security manager",
       edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Djava.security.manager=allow"); }),
       "JVM_ARGUMENT_FORBIDDEN"},
      {"security prefix", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Djava.securityX"); }),
       "JVM_ARGUMENT_FORBIDDEN"},
      {"library path", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Djava.library.path=/tmp"); }),
       "JVM_ARGUMENT_FORBIDDEN"},
      {"trust store", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-Djavax.net.ssl.trustStore=x"); }),
       "JVM_ARGUMENT_FORBIDDEN"},
  });
}

// The accepting side of the limits. Many rows pair with a refused one in the table above: 64 and
// 65 bytes of release_channel, 128 and 129 bytes of provenance version, 4096 and 4097 bytes of an
// argument. When a limit moves, both tables have to move with it.
TEST(ValidateBuildManifest, BoundaryValuesPass) {
  run_cases({
      {"the builder's build", edit([](auto&) {}), ""},
      {"build_id in braces",
       edit([](auto& b) { b.manifest()["build_id"] = "{5D0B6C1E-2F4A-4C4E-9A51-7C3D8E2F1B90}"; }), ""},
      {"build_id as urn", edit([](auto& b) { b.manifest()["build_id"] = "urn:uuid:5d0b6c1e-2f4a-4c4e-9a51-7c3d8e2f1b90"; }),
       ""},
      {"build_id of 32 digits", edit([](auto& b) { b.manifest()["build_id"] = "5d0b6c1e2f4a4c4e9a517c3d8e2f1b90"; }), ""},
      {"release_channel of 64 bytes", edit([](auto& b) { b.manifest()["release_channel"] = repeat(64, 'C'); }), ""},
      {"version of 64 bytes of Cyrillic",
       edit([](auto& b) {
         std::string version;
         // Each letter takes two bytes, so 32 of them make exactly the 64 bytes allowed. The row
         // also shows that version may hold text outside ASCII.
         for (int i = 0; i < 32; ++i) version += "\xD0\xB6";  // ж
         b.manifest()["version"] = version;
       }),
       ""},
      {"java_major 8 and sequence at the largest value",
       edit([](auto& b) {
         // 8 is the lowest Java major accepted, as 7 is refused above. The sequence has no upper
         // limit of its own, so the largest 64-bit value passes.
         b.manifest()["java_major"] = 8;
         b.manifest()["sequence"] = std::numeric_limits<std::uint64_t>::max();
       }),
       ""},
      {"generated_at now + 300", edit([](auto& b) { b.manifest()["generated_at"] = kNow + 300; }), ""},
      {"sequence equal to the caller's floor", edit([](auto&) {}), "", kSequence},
      {"sequence equal to the channel minimum", [](auto&, Policy& p) { p.minimum_sequence["stable"] = kSequence; }, ""},
      {"minimum of another channel", [](auto&, Policy& p) { p.minimum_sequence["beta"] = kSequence + 1; }, ""},
      {"files exactly max_files", [](auto&, Policy& p) { p.max_files = 7; }, ""},
      {"total exactly max_build_bytes", [](auto& b, Policy& p) { p.max_build_bytes = total_size(b); }, ""},
      {"size exactly max_file_bytes", [](auto&, Policy& p) { p.max_file_bytes = 4000; }, ""},
      {"provenance version of 128 bytes",
       edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["version"] = repeat(128, '1'); }), ""},
      {"no upstream checksum", edit([](auto& b) { b.file("libraries/client.jar")["provenance"]["upstream_sha256"] = nullptr; }),
       ""},
      // A config file that is not code is not examined for provenance at all.
      {"config with an unapproved provenance",
       edit([](auto& b) {
         // The values are of the types the reader wants, so the record still reads. For a pinned
         // file the empty project, the source over http and the signature without a publisher
         // would be refused.
         b.file("config/forge-client.toml")["provenance"] = Json{{"project", ""},
                                                                 {"version", ""},
                                                                 {"official_source", "http://elsewhere.test/"},
                                                                 {"upstream_sha256", "x"},
                                                                 {"authenticode_required", true},
                                                                 {"authenticode_publisher", nullptr}};
       }),
       ""},
      {"extension d/readme is not refused", edit([](auto& b) { b.add_file("config/lib.d/readme", "config", 10); }), ""},
      {"natives under a strict directory",
       edit([](auto& b) {
         b.add_file("natives/linux/liba.so", "native", 10);
         // The directory lies below the strict directory "natives" without being listed itself, so
         // being under a strict directory is enough.
         b.launch()["natives_directory"] = "natives/linux";
       }),
       ""},
      {"JVM argument -D alone", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-D"); }), ""},
      {"argument of 4096 bytes", edit([](auto& b) { b.launch()["jvm_arguments"].push_back("-D" + repeat(4094, 'x')); }),
       ""},
      {"game arguments --demo and --server=value",
       edit([](auto& b) {
         // Shows how narrow the game argument rule is: the bare "--server" is refused in the table
         // above, while the joined form "--server=value" is accepted, as is an option such as
         // --demo.
         b.launch()["game_arguments"].push_back("--demo");
         b.launch()["game_arguments"].push_back("--server=mc.example.test:25565");
       }),
       ""},
      {"legacy auto connect", edit([](auto& b) { b.launch()["auto_connect_mode"] = "legacy"; }), ""},
      {"empty JVM and game arguments",
       edit([](auto& b) {
         // Both argument lists may be empty, unlike the classpath, which is refused when it has no
         // entries.
         b.launch()["jvm_arguments"] = Json::array();
         b.launch()["game_arguments"] = Json::array();
       }),
       ""},
  });
}

// The tables check codes only; this test pins the exact message text that goes with a code, so
// rewording a message means changing it here too.
TEST(ValidateBuildManifest, RuleErrorsCarryTheirMessages) {
  struct Row {
    // Takes the builder alone, because no row here needs a changed policy.
    std::function<void(BuildBuilder&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {[](auto& b) { b.manifest()["loader"] = "x"; }, "Signed manifest не соответствует безопасной схеме launcher."},
      {[](auto& b) { b.manifest()["generated_at"] = 0; }, "Время signed manifest недопустимо."},
      {[](auto& b) { b.file("libraries/client.jar")["provenance"] = nullptr; },
       "Каждый исполняемый компонент требует pinned version и официальный источник."},
      {[](auto& b) { b.add_file("mods/a.zip", "mod", 1); },
       "Исполняемые скрипты, installer и архивы нельзя устанавливать как игровой файл. Опубликуйте проверенные "
       "распакованные файлы."},
      {[](auto& b) { b.launch()["join_proof_mod_path"] = "x.jar"; },
       "Signed сборка должна включать проверенный VarnJoinProof mod."},
      {[](auto& b) { b.launch()["game_arguments"].push_back("--fullscreen"); },
       "Server и window settings принадлежат native launch pipeline."},
      {[](auto& b) { b.launch()["jvm_arguments"].push_back("-Xss1M"); },
       "Разрешены только безопасные дополнительные -D параметры signed build."},
  };
  for (const auto& row : rows) {
    BuildBuilder builder;
    row.change(builder);
    auto result = validate_build_manifest_at(read_or_fail(builder.payload()), policy_for(builder), 0, kNow);
    // A wrongly accepted build is reported and the loop goes on, since there would be no error to
    // take a message from.
    if (result.has_value()) {
      ADD_FAILURE() << "accepted, expected " << row.message;
    } else {
      EXPECT_EQ(result.error().message, row.message);
    }
  }
}

// The first failing file decides, and a file is checked completely before the next one.
TEST(ValidateBuildManifest, FilesAreCheckedInOrderOneAtATime) {
  // Both added files are bad, and the one listed first breaks the later rule. Checking rule by
  // rule over the whole list would give PATH_UNSAFE from the second file; checking file by file
  // gives the archive error.
  BuildBuilder builder;
  builder.add_file("mods/a.zip", "mod", 1);             // rule 11.8
  builder.add_file("mods/../b.jar", "mod", 1);          // rule 11.1, earlier rule, later file
  auto result = validate_build_manifest_at(read_or_fail(builder.payload()), policy_for(builder), 0, kNow);
  // An ASSERT, since reading error() below is valid only when validation failed.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "COMPONENT_FORMAT_UNSUPPORTED");
}

TEST(ValidateBuildManifest, SystemClockOverloadAcceptsARecentBuild) {
  BuildBuilder builder;
  // Depends on the real clock of the machine, which must not be more than 300 seconds behind the
  // builder's generated_at.
  EXPECT_TRUE(validate_build_manifest(read_or_fail(builder.payload()), policy_for(builder), 0).has_value());
  // Far in the future against the real clock.
  builder.manifest()["generated_at"] = std::numeric_limits<std::uint64_t>::max();
  // generated_at is now 2^64 - 1, which does not fit the signed 64-bit clock type. Converted to
  // it, the value would become -1 and look like the distant past.
  auto result = validate_build_manifest(read_or_fail(builder.payload()), policy_for(builder), 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "MANIFEST_TIME_INVALID");
}

TEST(ManifestFileExtension, IsTheTextAfterTheLastDotOfTheWholePath) {
  // "lib.d/readme" gives "d/readme" because the last dot is in the directory name and the search
  // does not stop at "/". A path without a dot comes back whole, and one that ends in a dot gives
  // an empty text. The last case keeps its capital Ä, since only ASCII letters are lower-cased.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mods/Tool.EXE", "exe"}, {"pack.tar.gz", "gz"}, {"lib.d/readme", "d/readme"},
      {"java/bin/java", "java/bin/java"}, {"a.", ""}, {"x.\xC3\x84", "\xC3\x84"},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(manifest_file_extension(path), extension) << path;
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(ReadBuildManifest, ArrayFormsReadLikeObjects) {
  BuildBuilder builder;
  // The object form is the reference for the comparisons below. Equality of BuildManifest covers
  // every member, down to the nested records.
  const BuildManifest from_objects = read_or_fail(builder.payload(RecordForm::object));
  EXPECT_EQ(read_or_fail(builder.payload(RecordForm::array)), from_objects);

  // Forms mix freely: an object manifest whose file entries and launch are positional.
  Json mixed = builder.manifest();
  // Array elements follow the order of the members in BuildManifest: counting from 0, files is at
  // 9 and launch at 11. A member inserted before them would shift both indexes.
  const Json positional = testkit::manifest_to_array_form(mixed);
  mixed["files"] = positional[9];
  mixed["launch"] = positional[11];
  EXPECT_EQ(read_or_fail(write_json(mixed)), from_objects);

  // Members in any order: the launch definition written back to front.
  Json reversed = builder.manifest();
  Json launch = Json::object();
  const Json& forward = builder.launch();
  // Works only if Json keeps keys in the order they were inserted, which the next line checks.
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) launch[it.key()] = it.value();
  // If Json sorted its keys, the reversal would be lost and the comparison below would prove
  // nothing. join_proof_mod_path is the last launch member, so it must now come first.
  ASSERT_EQ(launch.begin().key(), "join_proof_mod_path");
  reversed["launch"] = launch;
  EXPECT_EQ(read_or_fail(write_json(reversed)), from_objects);

  // The comparisons above would also hold if both forms were misread in the same way, so a few
  // values are checked directly.
  EXPECT_EQ(from_objects.files.size(), 7u);
  EXPECT_EQ(from_objects.files[0].kind, FileKind::java);
  EXPECT_EQ(from_objects.launch.classpath, (std::vector<std::string>{"libraries/client.jar", "libraries/bootstrap.jar"}));
  ASSERT_TRUE(from_objects.files[1].provenance.has_value());
  EXPECT_FALSE(from_objects.files[5].provenance.has_value());
}

TEST(ReadBuildManifest, OptionalMembersMayBeAbsentOrNull) {
  BuildBuilder builder;
  auto& client = builder.file("libraries/client.jar");
  // Absent and null must both end as an empty optional. Here the members are erased altogether;
  // the null case is the last check of the test.
  client["provenance"].erase("upstream_sha256");
  client["provenance"].erase("authenticode_publisher");
  builder.file("assets/indexes/5.json").erase("provenance");
  const BuildManifest manifest = read_or_fail(builder.payload());
  // Must stop the test on failure, since the next lines reach through the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(manifest.files[1].provenance.has_value());
  EXPECT_FALSE(manifest.files[1].provenance->upstream_sha256.has_value());
  EXPECT_FALSE(manifest.files[1].provenance->authenticode_publisher.has_value());
  EXPECT_FALSE(manifest.files[5].provenance.has_value());
  EXPECT_FALSE(manifest.files[6].provenance.has_value());  // given as null
}

// Keeps the two steps apart: the reader looks at shape and type alone, so values that the rules
// refuse, such as an unknown loader or an empty file list, must still come through unchanged.
TEST(ReadBuildManifest, ValuesOnlyTheRulesRefuseStillRead) {
  BuildBuilder builder;
  builder.manifest()["files"] = Json::array();
  builder.manifest()["strict_directories"] = Json::array();
  builder.manifest()["loader"] = "quilt";
  // 2^64 - 1 must arrive exactly. A reader that went through a double would round it, as a double
  // holds only 53 significant bits.
  builder.manifest()["sequence"] = std::numeric_limits<std::uint64_t>::max();
  builder.launch()["classpath"] = Json::array();
  builder.launch()["auto_connect_mode"] = "QUICK_PLAY";
  // The length is given because a string built from the bare literal would end at the NUL byte and
  // hold only "a".
  builder.launch()["game_arguments"] = Json::array({std::string("a\0b", 3)});
  const BuildManifest manifest = read_or_fail(builder.payload());
  EXPECT_EQ(manifest.sequence, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(manifest.launch.game_arguments.at(0), std::string("a\0b", 3));

  BuildBuilder unmanaged;
  unmanaged.file("java/bin/java")["managed"] = false;
  EXPECT_FALSE(read_or_fail(unmanaged.payload()).files[0].managed);
}

// Each row must fail in the reader itself, before any rule runs. Only the failure is checked, not
// its text. The schema_version rows cover conversions that must not happen silently: 4294967296 is
// 2^32 and would wrap to 0 in 32 bits, and 1.0 is a whole number but not written as an integer.
TEST(ReadBuildManifest, ShapeAndTypeFaultsMakeItUnreadable) {
  struct Row {
    std::string name;
    std::function<void(BuildBuilder&)> change;
  };
  const std::vector<Row> rows = {
      {"unknown member in a file entry", [](auto& b) { b.file("java/bin/java")["comment"] = "x"; }},
      {"unknown top-level member", [](auto& b) { b.manifest()["signature"] = "x"; }},
      {"missing launch", [](auto& b) { b.manifest().erase("launch"); }},
      {"required member null", [](auto& b) { b.manifest()["build_id"] = nullptr; }},
      {"schema_version above u32", [](auto& b) { b.manifest()["schema_version"] = 4294967296ULL; }},
      {"negative schema_version", [](auto& b) { b.manifest()["schema_version"] = -1; }},
      {"schema_version 1.0", [](auto& b) { b.manifest()["schema_version"] = 1.0; }},
      {"schema_version as text", [](auto& b) { b.manifest()["schema_version"] = "1"; }},
      {"size as text", [](auto& b) { b.file("java/bin/java")["size"] = "1500"; }},
      {"managed as a number", [](auto& b) { b.file("java/bin/java")["managed"] = 1; }},
      {"kind outside the eight", [](auto& b) { b.file("java/bin/java")["kind"] = "jre"; }},
      {"kind in another case", [](auto& b) { b.file("mods/varn-join-proof.jar")["kind"] = "Mod"; }},
      {"kind as a one-member object", [](auto& b) { b.file("java/bin/java")["kind"] = Json{{"java", nullptr}}; }},
      {"authenticode_required null",
       [](auto& b) { b.file("libraries/client.jar")["provenance"]["authenticode_required"] = nullptr; }},
      {"authenticode_required missing",
       [](auto& b) { b.file("libraries/client.jar")["provenance"].erase("authenticode_required"); }},
      {"provenance as text", [](auto& b) { b.file("libraries/client.jar")["provenance"] = "pinned"; }},
      {"launch key in another case",
       [](auto& b) {
         // The value is moved to a key that differs only in the case of its first letter, so the
         // row passes only if names are matched exactly.
         b.launch()["Main_class"] = b.launch()["main_class"];
         b.launch().erase("main_class");
       }},
      {"tenth launch member", [](auto& b) { b.launch()["extra"] = "x"; }},
      {"launch member null", [](auto& b) { b.launch()["asset_index"] = nullptr; }},
      {"classpath as one string", [](auto& b) { b.launch()["classpath"] = "libraries/client.jar"; }},
      {"classpath element a number", [](auto& b) { b.launch()["classpath"].push_back(3); }},
      {"strict directory a number", [](auto& b) { b.manifest()["strict_directories"].push_back(1); }},
      {"file entry of six elements",
       [](auto& b) {
         // Taken before the entry is replaced, because the conversion starts from the object form.
         Json positional = testkit::manifest_to_array_form(b.manifest());
         auto& entry = b.manifest()["files"][0];
         entry = positional[9][0];
         // Drops the last of the seven elements, which is provenance. An object may leave that
         // member out, but an array has to hold a place for every member.
         entry.erase(entry.size() - 1);
       }},
      {"launch of ten elements",
       [](auto& b) {
         Json positional = testkit::manifest_to_array_form(b.manifest());
         b.launch() = positional[11];
         // A launch definition has nine members, so this makes a tenth element.
         b.launch().push_back("x");
       }},
      {"manifest as a string", [](auto& b) { b.manifest() = "manifest"; }},
  };
  for (const auto& row : rows) {
    BuildBuilder builder;
    row.change(builder);
    EXPECT_FALSE(read_build_manifest(builder.payload()).has_value()) << row.name;
  }

  // Faults only visible in the text itself.
  const std::string text = BuildBuilder().payload();
  // The four characters JSON counts as white space may follow the value; the next two checks show
  // that anything more, even a second valid manifest, may not.
  EXPECT_TRUE(read_build_manifest(text + " \t\r\n").has_value());
  EXPECT_FALSE(read_build_manifest(text + " x").has_value());
  EXPECT_FALSE(read_build_manifest(text + text).has_value());
  // substr(1) drops the opening brace, so the text starts with an empty "files" and has the real
  // one later. A parser that kept the last of two equal keys would accept it.
  EXPECT_FALSE(read_build_manifest("{\"files\":[]," + text.substr(1)).has_value()) << "repeated files";
  std::string repeated_provenance = text;
  // The search text relies on write_json putting no space after the colon. It finds the first file
  // whose provenance is an object.
  const auto at = repeated_provenance.find("\"provenance\":{");
  // Inserting at npos would throw, so the test stops here if the text was not found.
  ASSERT_NE(at, std::string::npos);
  // The null comes first on purpose: it leaves the optional empty, so a reader that noticed
  // repeats only by finding a value already set would miss this one.
  repeated_provenance.insert(at, "\"provenance\":null,");
  EXPECT_FALSE(read_build_manifest(repeated_provenance).has_value()) << "repeated provenance";
}

}  // namespace
}  // namespace varn
