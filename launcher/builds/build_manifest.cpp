/*
 * Parses the text of a game build manifest into a BuildManifest and decides whether that build may
 * be installed and launched. The work has two halves: read_build_manifest checks only the JSON
 * shape, and validate_build_manifest applies the rules to the result, so a manifest that merely
 * parsed is not yet fit to use. Validation runs header, files, strict directories and launch
 * definition in that order, and stops at the first refusal. Later steps lean on earlier ones: the
 * file count is bounded before the path set is sized, and launch entries are matched against files
 * whose paths have already passed. A FileTally carries the byte total and the paths met so far
 * from one file check to the next.
 */
#include "builds/build_manifest.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <deque>
#include <span>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/uuid.hpp"
#include "core/managed_paths.hpp"
#include "core/system_helpers.hpp"
#include "policy/approved_sources.hpp"

namespace varn {
namespace {

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::array<std::string_view, 8> kFileKindNames = {
    "asset", "client", "library", "mod", "native", "java", "project_core", "config"};

// Only a JSON string names a kind here; the one-member-object spelling read_name also knows
// is not part of the manifest format.
std::optional<JsonError> read_kind(const Json* value, FileKind& out) {
  // The value is dereferenced without a null test. Fields whose flag is false all do this and
  // count on read_record to call them only with a value; provenance, flagged true, tests for null
  // itself.
  if (!value->is_string()) return JsonError{"kind: expected a string"};
  auto name = read_name(*value, kFileKindNames);
  if (!name) return name.error();
  // Dereferenced unchecked because read_name has already limited the name to kFileKindNames. A
  // name added to that table must be known to parse_file_kind too.
  out = *parse_file_kind(*name);
  return std::nullopt;
}

// Each item is read into a local result first, so a bad item hands its error back to read_list and
// leaves its text slot unassigned.
std::optional<JsonError> read_text_list(const Json* value, std::string_view name, std::vector<std::string>& out) {
  return read_list(*value, name, out, [](const Json& item, std::string& text) -> std::optional<JsonError> {
    auto read = read_text(item);
    if (!read) return read.error();
    text = std::move(*read);
    return std::nullopt;
  });
}

// The lambda keeps a reference to `out` and a view of `name`, so the returned spec must not
// outlive either. Callers here pass literals and use the specs within the same function.
FieldSpec text_list_field(std::string_view name, std::vector<std::string>& out) {
  return {name, false, [name, &out](const Json* v) { return read_text_list(v, name, out); }};
}

// Unknown keys are refused here and in every other manifest record, so a misspelled optional key
// such as upstream_sha256 becomes an error instead of a check that silently does not happen.
std::optional<JsonError> read_provenance(const Json& value, Provenance& out) {
  const FieldSpec fields[] = {
      text_field("project", out.project),
      text_field("version", out.version),
      text_field("official_source", out.official_source),
      optional_text_field("upstream_sha256", out.upstream_sha256),
      flag_field("authenticode_required", out.authenticode_required),
      optional_text_field("authenticode_publisher", out.authenticode_publisher),
  };
  return read_record(value, "Provenance", fields, UnknownKeys::refuse);
}

std::optional<JsonError> read_file(const Json& value, ManifestFile& out) {
  const FieldSpec fields[] = {
      text_field("path", out.path),
      u64_field("size", out.size),
      text_field("sha256", out.sha256),
      text_field("url", out.url),
      flag_field("managed", out.managed),
      {"kind", false, [&](const Json* v) { return read_kind(v, out.kind); }},
      {"provenance", true,
       [&](const Json* v) -> std::optional<JsonError> {
         // A missing provenance and an explicit null mean the same: the optional stays empty.
         // Whether the file may do without one is decided later, in check_file.
         if (v == nullptr || v->is_null()) return std::nullopt;
         // Filled as a local and moved in only on success, so a half-read provenance never ends up
         // in the file.
         Provenance provenance;
         if (auto fault = read_provenance(*v, provenance)) return fault;
         out.provenance = std::move(provenance);
         return std::nullopt;
       }},
  };
  return read_record(value, "ManifestFile", fields, UnknownKeys::refuse);
}

std::optional<JsonError> read_files(const Json* value, std::vector<ManifestFile>& out) {
  return read_list(*value, "files", out, read_file);
}

std::optional<JsonError> read_java(const Json& value, JavaRuntime& out) {
  const FieldSpec fields[] = {
      text_field("executable_path", out.executable_path),
      text_field("version", out.version),
  };
  return read_record(value, "JavaRuntime", fields, UnknownKeys::refuse);
}

// Takes the launch fields as plain text. Their meaning, such as which auto_connect_mode values
// exist, is checked in check_launch.
std::optional<JsonError> read_launch(const Json& value, LaunchDefinition& out) {
  const FieldSpec fields[] = {
      text_field("main_class", out.main_class),
      text_list_field("classpath", out.classpath),
      text_field("natives_directory", out.natives_directory),
      text_field("assets_directory", out.assets_directory),
      text_field("asset_index", out.asset_index),
      text_list_field("jvm_arguments", out.jvm_arguments),
      text_list_field("game_arguments", out.game_arguments),
      text_field("auto_connect_mode", out.auto_connect_mode),
      text_field("join_proof_mod_path", out.join_proof_mod_path),
  };
  return read_record(value, "LaunchDefinition", fields, UnknownKeys::refuse);
}

// ---------------------------------------------------------------------------------------------
// Rules

LauncherError structure_error() {
  // The shared answer for rules without an error code of their own. Refusals that need a specific
  // explanation build their own error beside the check.
  return launcher_error_new("MANIFEST_STRUCTURE_INVALID", "Signed manifest не соответствует безопасной схеме launcher.");
}

// Written out instead of std::isalnum, whose answer depends on the C locale and which is undefined
// for the negative char values that non-ASCII bytes can give.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for an empty text, so callers that need at least one character test for emptiness
// separately.
bool all_bytes(std::string_view text, auto allowed) { return std::all_of(text.begin(), text.end(), allowed); }

// Upper-case digits are refused, not folded, so two accepted digests can be compared as plain
// strings.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  // No early exit: the loop stays branch-free over a digest that is almost always valid.
  bool valid = true;
  for (const char c : text) valid &= (c >= '0' && c <= '9') | (c >= 'a' && c <= 'f');
  return valid;
}

// ORs all bytes together and looks at the top bit once at the end. Ä is C3 84 in UTF-8, which
// leaves 0x80 set; pure ASCII bytes are all below 0x80 and leave it clear.
bool is_ascii(std::string_view text) {
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return (high & 0x80) == 0;
}

bool has_ascii_upper(std::string_view text) { return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }); }

// The full Unicode lower-case mapping, so that two paths a case-insensitive file system would
// merge (Mods/A.jar and mods/a.jar, or Ä and ä) are caught as one. ASCII maps to ASCII by the
// same table, so an ASCII text needs no trip through ICU.
std::string full_lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result the same on every machine. Under Turkish rules "I" would
  // become a dotless "ı", and the same two paths could collide on one system and not on another.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// The slash test keeps a sibling with the same prefix out: for "mods", "mods/a.jar" is under it,
// "modsx/a.jar" is not, and neither is "mods" itself. The size test comes first so that the index
// is in range.
bool is_under(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
}

// Extensions are listed in lower case without the dot, the form manifest_file_extension returns,
// so "Tools.ZIP" is matched as "zip".
constexpr std::array<std::string_view, 9> kRefusedExtensions = {"bat", "cmd", "ps1", "msi", "zip",
                                                                "tar", "sh",  "gz",  "7z"};
// A file with one of these extensions needs provenance whatever kind it claims, so calling a jar
// an asset does not exempt it.
constexpr std::array<std::string_view, 5> kExecutableExtensions = {"exe", "dll", "jar", "so", "dylib"};
constexpr std::array<std::string_view, 4> kLoaders = {"forge", "fabric", "vanilla", "neoforge"};
// Searched for anywhere inside an argument, so "--token=${join_ticket}" is refused as well as the
// bare placeholder.
constexpr std::array<std::string_view, 3> kSecretPlaceholders = {"${auth_access_token}", "${join_ticket}",
                                                                 "${refresh_token}"};
// The launcher sets the window and the server itself; a manifest may not take them over.
constexpr std::array<std::string_view, 8> kLauncherGameArguments = {
    "--port",       "--width",           "--server",          "--height", "--fullscreen",
    "--quickPlayRealms", "--quickPlayMultiplayer", "--quickPlaySingleplayer"};
// Matched as prefixes, so "-Djava.security" also covers longer property names such as
// "-Djava.security.policy=x".
constexpr std::array<std::string_view, 4> kForbiddenJvmPrefixes = {"-Djava.class.path", "-Djava.library.path",
                                                                   "-Djava.security", "-Djavax.net.ssl"};
// Counted in UTF-8 bytes, not characters.
constexpr std::size_t kMaxLaunchArgumentBytes = 4096;
constexpr std::size_t kMaxClasspathEntries = 4096;
constexpr std::uint64_t kMaxClockSkewSeconds = 300;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Written as an exclusion, so a kind added to FileKind later counts as pinned, with the stricter
// rules, until it is exempted here.
bool is_pinned_kind(FileKind kind) { return kind != FileKind::asset && kind != FileKind::config; }

// The path must match byte for byte, including case, and the kind of that same entry must satisfy
// the predicate. Each call scans the whole file list.
bool has_file(const BuildManifest& manifest, std::string_view path, auto kind_matches) {
  return std::any_of(manifest.files.begin(), manifest.files.end(),
                     [&](const ManifestFile& file) { return file.path == path && kind_matches(file.kind); });
}

bool in_strict_directory(const BuildManifest& manifest, std::string_view path) {
  return std::any_of(manifest.strict_directories.begin(), manifest.strict_directories.end(),
                     [&](const std::string& directory) { return is_under(path, directory); });
}

// Checks the fields that need no look at single files. `now` is passed in as Unix seconds, so the
// time rule gives the same answer for the same input.
Status check_header(const BuildManifest& manifest, const Policy& policy, std::uint64_t sequence_floor,
                    std::int64_t now) {
  if (manifest.schema_version != 1) return fail(structure_error());
  if (!parse_uuid(manifest.build_id)) return fail(structure_error());
  const auto& channel = manifest.release_channel;
  // The channel is the key into policy.minimum_sequence, so it is held to a short, plain alphabet
  // before the lookup below.
  if (channel.empty() || channel.size() > 64 ||
      !all_bytes(channel, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; })) {
    return fail(structure_error());
  }
  if (manifest.version.empty() || manifest.version.size() > 64) return fail(structure_error());
  if (!contains(kLoaders, manifest.loader)) return fail(structure_error());
  // Java 8 and 25 are both allowed. Sequence 0 is refused here, so it stays out even when the
  // floor is 0.
  if (manifest.java_major < 8 || manifest.java_major > 25 || manifest.sequence == 0) return fail(structure_error());
  if (manifest.files.empty() || manifest.files.size() > policy.max_files) return fail(structure_error());
  // Must come before the casts below, where a negative time would turn into a huge unsigned one
  // and let nearly any generated_at pass.
  if (now < 0) return fail(structure_error());

  const auto latest = static_cast<std::uint64_t>(now) > std::numeric_limits<std::uint64_t>::max() - kMaxClockSkewSeconds
                          ? std::numeric_limits<std::uint64_t>::max()
                          : static_cast<std::uint64_t>(now) + kMaxClockSkewSeconds;
  // Some clock difference between the signing machine and this one is tolerated: with now =
  // 1700000000, a generated_at up to 1700000300 passes and 1700000301 does not. Age alone is no
  // reason to refuse; old builds are held back by the sequence.
  if (manifest.generated_at < 1 || manifest.generated_at > latest) {
    return fail(launcher_error_new("MANIFEST_TIME_INVALID", "Время signed manifest недопустимо."));
  }

  // The higher of the caller's floor and the policy's minimum for this channel wins. With 5 from
  // the caller and 7 in the policy, sequence 6 is refused and 7 passes, since a sequence equal to
  // the floor is allowed.
  std::uint64_t floor = sequence_floor;
  if (auto entry = policy.minimum_sequence.find(channel); entry != policy.minimum_sequence.end()) {
    floor = std::max(floor, entry->second);
  }
  if (manifest.sequence < floor) {
    return fail(launcher_error_new("MANIFEST_ROLLBACK_REJECTED", "Signed manifest пытается откатить защищённую сборку."));
  }
  return {};
}

// The lower-case form of every path met so far: a view of the manifest's own text when that
// is already its lower-case form (nearly every path), else of a copy kept here.
class LowerCasePaths {
 public:
  // Room for the expected number of paths is reserved up front, so a large manifest does not
  // rehash the set while it is checked.
  explicit LowerCasePaths(std::size_t expected) { seen_.reserve(expected); }

  // Whether no earlier path has the same lower-case form.
  bool insert(std::string_view path) {
    // This stores a view, not a copy, so the text passed in must outlive this object. That holds
    // here because the manifest outlives the validation.
    if (is_ascii(path) && !has_ascii_upper(path)) return seen_.insert(path).second;
    std::string lowered = full_lower_case(path);
    // Tested before the copy is stored, so a duplicate adds nothing to copies_.
    if (seen_.contains(lowered)) return false;
    copies_.push_back(std::move(lowered));
    // The view must be taken from the element inside the deque. A view of the local `lowered`
    // would dangle once this method returns.
    seen_.insert(copies_.back());
    return true;
  }

 private:
  std::unordered_set<std::string_view> seen_;
  std::deque<std::string> copies_;  // a deque never moves what it holds
};

// State shared by the check_file calls of one manifest. Each validation needs a fresh one: with a
// reused tally every path would look like a duplicate and the sizes would add up twice.
struct FileTally {
  explicit FileTally(std::size_t files) : lower_case_paths(files) {}
  LowerCasePaths lower_case_paths;
  std::uint64_t total_bytes = 0;
};

// Called only for files that must have provenance. `extension` has to be in lower case already,
// since it is compared with "exe" and "dll" as it stands.
Status check_provenance(const ManifestFile& file, const Provenance& provenance, const Policy& policy,
                        std::string_view extension) {
  if (is_blank(provenance.project) || is_blank(provenance.version) || provenance.version.size() > 128) {
    return fail(structure_error());
  }
  // The stated origin must be approved for this file's kind, separately from the download address
  // that check_file has already approved.
  if (auto approved = approve_component_source(policy, provenance.official_source, file.kind); !approved) {
    return fail(approved.error());
  }
  // The upstream checksum is optional, but when given it must equal the file's own digest; a
  // differing one is refused, not ignored.
  if (provenance.upstream_sha256 &&
      (*provenance.upstream_sha256 != file.sha256 || !is_lower_hex_digest(*provenance.upstream_sha256))) {
    return fail(launcher_error_new("UPSTREAM_CHECKSUM_MISMATCH",
                                   "SHA-256 компонента не совпадает с опубликованной upstream checksum."));
  }
  if (provenance.authenticode_required) {
    // A signature requirement makes sense only for exe and dll files, and only with a publisher
    // name to check against.
    if ((extension != "exe" && extension != "dll") || !provenance.authenticode_publisher ||
        is_blank(*provenance.authenticode_publisher)) {
      return fail(structure_error());
    }
    // Linux has no code-signature service to prove the publisher with, and Linux builds ship
    // no component that needs one: refuse such a component now rather than after downloading.
    if (auto verified = verify_authenticode({}, *provenance.authenticode_publisher); !verified) {
      return fail(verified.error());
    }
  }
  return {};
}

// Applies the per-file rules and adds the file to the tally. The order decides which error is
// reported when a file breaks several rules.
Status check_file(const ManifestFile& file, const Policy& policy, FileTally& tally) {
  if (auto path = validate_managed_path(file.path); !path) return fail(path.error());
  if (!file.managed) return fail(structure_error());
  if (file.size > policy.max_file_bytes) return fail(structure_error());
  if (!is_lower_hex_digest(file.sha256)) return fail(structure_error());
  // Two paths that differ only in case are refused: on a case-insensitive file system, the second
  // download would overwrite the first.
  if (!tally.lower_case_paths.insert(file.path)) return fail(structure_error());
  // Compares against the room left instead of adding first, because an unsigned sum would wrap
  // around to a small number and slip under the build limit.
  if (file.size > std::numeric_limits<std::uint64_t>::max() - tally.total_bytes) return fail(structure_error());
  tally.total_bytes += file.size;
  // Tested after each file, so an oversized build is refused at the file that crosses the limit. A
  // total exactly at the limit passes.
  if (tally.total_bytes > policy.max_build_bytes) {
    return fail(launcher_error_new("BUILD_TOO_LARGE", "Сборка превышает безопасный лимит размера."));
  }
  if (auto approved = approve_component_source(policy, file.url, file.kind); !approved) {
    return fail(approved.error());
  }
  const std::string extension = manifest_file_extension(file.path);
  if (contains(kRefusedExtensions, extension)) {
    return fail(launcher_error_new("COMPONENT_FORMAT_UNSUPPORTED",
                                   "Исполняемые скрипты, installer и архивы нельзя устанавливать как игровой файл. "
                                   "Опубликуйте проверенные распакованные файлы."));
  }
  const bool executable = contains(kExecutableExtensions, extension);
  // Plain data ends here: an asset "icons/a.png" needs no provenance. A mod goes on because of its
  // kind, and an asset "icons/a.jar" because of its extension.
  if (!executable && !is_pinned_kind(file.kind)) return {};
  if (!file.provenance) {
    return fail(launcher_error_new("COMPONENT_PROVENANCE_REQUIRED",
                                   "Каждый исполняемый компонент требует pinned version и официальный источник."));
  }
  if (auto checked = check_provenance(file, *file.provenance, policy, extension); !checked) return checked;
  // An asset or config with an executable extension is refused even with valid provenance. Coming
  // last, this lets a missing or bad provenance be reported under its own, more specific code.
  if (!is_pinned_kind(file.kind) && executable) return fail(structure_error());
  return {};
}

// Ties the strict directories to the files in both directions: each directory must hold at least
// one listed file, and each file of a pinned kind must lie in one of them, at any depth.
Status check_strict_directories(const BuildManifest& manifest) {
  for (const auto& directory : manifest.strict_directories) {
    if (auto path = validate_managed_path(directory); !path) return fail(path.error());
    const bool holds_a_file = std::any_of(manifest.files.begin(), manifest.files.end(),
                                          [&](const ManifestFile& file) { return is_under(file.path, directory); });
    if (!holds_a_file) return fail(structure_error());
  }
  for (const auto& file : manifest.files) {
    if (is_pinned_kind(file.kind) && !in_strict_directory(manifest, file.path)) {
      return fail(launcher_error_new("STRICT_EXECUTABLE_DIRECTORY_REQUIRED",
                                     "Все executable components, Java, libraries, natives и mods должны лежать в strict "
                                     "managed directories."));
    }
  }
  // The natives directory may be a strict directory itself or lie below one. With "natives"
  // strict, both "natives" and "natives/linux" pass; with only "natives/linux" strict, "natives"
  // does not, as part of it would be uncovered.
  const auto& natives = manifest.launch.natives_directory;
  const bool natives_strict =
      std::any_of(manifest.strict_directories.begin(), manifest.strict_directories.end(),
                  [&](const std::string& directory) { return natives == directory || is_under(natives, directory); });
  if (!natives_strict) {
    return fail(launcher_error_new("STRICT_NATIVE_DIRECTORY_REQUIRED",
                                   "Native library search directory должна находиться под strict managed policy."));
  }
  return {};
}

LauncherError launch_argument_forbidden() {
  return launcher_error_new("LAUNCH_ARGUMENT_FORBIDDEN", "Manifest содержит небезопасный аргумент запуска.");
}

// Rules common to JVM and game arguments. check_launch runs this over both lists before their own
// rules, so an argument breaking both kinds is reported as LAUNCH_ARGUMENT_FORBIDDEN.
bool argument_is_safe(std::string_view argument) {
  if (argument.size() > kMaxLaunchArgumentBytes) return false;
  // Process arguments are passed as C strings, so an embedded zero byte would cut the argument
  // short, and the program would receive something other than what was checked here.
  if (argument.find('\0') != std::string_view::npos) return false;
  // A leading "@" would make the JVM read further options from a file the manifest names.
  if (argument.starts_with('@')) return false;
  return std::none_of(kSecretPlaceholders.begin(), kSecretPlaceholders.end(),
                      [&](std::string_view placeholder) { return argument.find(placeholder) != std::string_view::npos; });
}

// Checks the launch definition against the file list. It relies on check_file having accepted each
// listed file, so naming a listed file of the right kind is enough to refer to a checked
// component.
Status check_launch(const BuildManifest& manifest) {
  const auto& java = manifest.java;
  if (auto path = validate_managed_path(java.executable_path); !path) return fail(path.error());
  // The Java executable must be one of the build's own files, of kind java, so a runtime outside
  // the manifest cannot be named.
  if (!has_file(manifest, java.executable_path, [](FileKind kind) { return kind == FileKind::java; }) ||
      is_blank(java.version)) {
    return fail(structure_error());
  }

  const auto& launch = manifest.launch;
  if (auto path = validate_relative_path(launch.natives_directory); !path) return fail(path.error());
  if (auto path = validate_relative_path(launch.assets_directory); !path) return fail(path.error());
  // The alphabet leaves out "-" and "/", so a main class such as "-jar" cannot be taken for a JVM
  // option. Nested classes keep their "$".
  const bool class_name_ok = !launch.main_class.empty() &&
                             all_bytes(launch.main_class, [](char c) { return is_ascii_alnum(c) || c == '$' || c == '.' || c == '_'; });
  const bool index_name_ok = !launch.asset_index.empty() &&
                             all_bytes(launch.asset_index, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (launch.classpath.empty() || launch.classpath.size() > kMaxClasspathEntries || !class_name_ok || !index_name_ok) {
    return fail(structure_error());
  }
  for (const auto& entry : launch.classpath) {
    if (auto path = validate_managed_path(entry); !path) return fail(path.error());
    // Only client, library and project_core files may be on the classpath. Mods are refused here
    // even when they are listed in the manifest.
    const bool component = has_file(manifest, entry, [](FileKind kind) {
      return kind == FileKind::client || kind == FileKind::library || kind == FileKind::project_core;
    });
    if (!component) return fail(structure_error());
  }
  // This path needs no validation of its own, since it must equal that of a listed file. An empty
  // or unknown one simply finds no match.
  if (!has_file(manifest, launch.join_proof_mod_path, [](FileKind kind) { return kind == FileKind::mod; })) {
    return fail(launcher_error_new("JOIN_PROOF_MOD_REQUIRED", "Signed сборка должна включать проверенный VarnJoinProof mod."));
  }
  // Iterates over pointers because an initializer list of the vectors themselves would copy both.
  for (const auto* list : {&launch.jvm_arguments, &launch.game_arguments}) {
    for (const auto& argument : *list) {
      if (!argument_is_safe(argument)) return fail(launch_argument_forbidden());
    }
  }
  if (launch.auto_connect_mode != "legacy" && launch.auto_connect_mode != "quick_play") return fail(structure_error());
  for (const auto& argument : launch.game_arguments) {
    if (contains(kLauncherGameArguments, argument)) {
      return fail(launcher_error_new("GAME_ARGUMENT_FORBIDDEN", "Server и window settings принадлежат native launch pipeline."));
    }
  }
  for (const auto& argument : launch.jvm_arguments) {
    // Only -D properties may be added, so options such as -Xmx or -javaagent are refused by the
    // first test. The prefix list then takes out properties that are -D but still not the
    // manifest's to set.
    const bool forbidden = !argument.starts_with("-D") ||
                           std::any_of(kForbiddenJvmPrefixes.begin(), kForbiddenJvmPrefixes.end(),
                                       [&](std::string_view prefix) { return argument.starts_with(prefix); });
    if (forbidden) {
      return fail(launcher_error_new("JVM_ARGUMENT_FORBIDDEN",
                                     "Разрешены только безопасные дополнительные -D параметры signed build."));
    }
  }
  return {};
}

// The rounding matters to check_header, which refuses negative times: at half a second before the
// epoch, floor gives -1 and is refused, while truncation would give 0 and pass.
std::int64_t unix_seconds_now() {
  // floor, not truncation: a clock half a second before the epoch is before it.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reads the shape only; the caller must still run validate_build_manifest on the result. Running
// out of memory is returned as an ordinary read error, so the caller has one failure path to
// handle.
JsonResult<BuildManifest> read_build_manifest(std::string_view text) {
  try {
    auto json = parse_json_strict(text);
    if (!json) return std::unexpected(std::move(json.error()));
    BuildManifest manifest;
    const FieldSpec fields[] = {
        u32_field("schema_version", manifest.schema_version),
        text_field("build_id", manifest.build_id),
        text_field("release_channel", manifest.release_channel),
        text_field("version", manifest.version),
        text_field("loader", manifest.loader),
        u64_field("generated_at", manifest.generated_at),
        u64_field("sequence", manifest.sequence),
        u32_field("java_major", manifest.java_major),
        {"java", false, [&](const Json* v) { return read_java(*v, manifest.java); }},
        {"files", false, [&](const Json* v) { return read_files(v, manifest.files); }},
        text_list_field("strict_directories", manifest.strict_directories),
        {"launch", false, [&](const Json* v) { return read_launch(*v, manifest.launch); }},
    };
    if (auto fault = read_record(*json, "BuildManifest", fields, UnknownKeys::refuse)) {
      return std::unexpected(std::move(*fault));
    }
    return manifest;
  } catch (const std::bad_alloc&) {
    return std::unexpected(JsonError{"out of memory while reading the manifest"});
  }
}

// Takes the text after the last dot, so "a.tar.GZ" gives "gz". Without a dot the whole path comes
// back in lower case: "bin/java" stays "bin/java" and matches none of the extension lists.
std::string manifest_file_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// `sequence_floor` is the lowest sequence the caller still accepts, 0 if it has none, and the
// policy may raise it. An empty Status means that every rule passed.
Status validate_build_manifest_at(const BuildManifest& manifest, const Policy& policy, std::uint64_t sequence_floor,
                                  std::int64_t now_unix_seconds) {
  try {
    // Comes first because it bounds the number of files by policy.max_files, and the tally below
    // reserves space for that many.
    if (auto header = check_header(manifest, policy, sequence_floor, now_unix_seconds); !header) return header;
    FileTally tally(manifest.files.size());
    for (const auto& file : manifest.files) {
      if (auto checked = check_file(file, policy, tally); !checked) return checked;
    }
    if (auto strict = check_strict_directories(manifest); !strict) return strict;
    return check_launch(manifest);
  } catch (const std::bad_alloc&) {
    // Only the path set can grow; a manifest that exhausts memory is not one to act on.
    return fail(structure_error());
  }
}

// The same rules against the system clock. Use the _at form when the time has to be fixed or comes
// from elsewhere.
Status validate_build_manifest(const BuildManifest& manifest, const Policy& policy, std::uint64_t sequence_floor) {
  return validate_build_manifest_at(manifest, policy, sequence_floor, unix_seconds_now());
}

}  // namespace varn
