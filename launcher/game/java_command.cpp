/*
 * Turns a signed build, a join credential and the player's settings into what is needed to start
 * the JVM: program, working folder, environment and argument list. The settings are checked
 * against the machine's memory by one function, the environment is reduced and given a UTF-8
 * locale by another, and the arguments are assembled by a third, which fills placeholders from a
 * fixed table. A separate parser reads the version out of Java's own output. Failures come back as
 * launcher errors and no process is started here.
 */
#include "game/java_command.hpp"

#include <algorithm>
#include <system_error>

#include "base/uuid.hpp"
#include "base/version.hpp"
#include "core/managed_paths.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

constexpr char kClassPathSeparator = ':';

LauncherError placeholder_unknown() {
  return launcher_error_new("LAUNCH_PLACEHOLDER_UNKNOWN",
                            "Signed build содержит неизвестный или запрещённый argument placeholder.");
}

// symlink_status does not follow links, so a symbolic link to a file is not accepted. A path that
// is missing or cannot be read also gives false, because the error code overload does not throw.
bool is_regular_file_here(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

bool is_folder_here(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// language[_territory][.codeset][@modifier]: true when the codeset is UTF-8, spelled as glibc
// accepts it ("UTF-8", "utf8", any case).
bool names_utf8_codeset(std::string_view locale) {
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = locale.substr(dot + 1);
  // Without a modifier find gives npos and the whole rest is kept. "ca_ES.UTF-8@valencia" yields
  // "UTF-8", which folds to "utf8", while "en_US" has no codeset and was refused above.
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (char c : codeset) {
    if (c == '-') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded == "utf8";
}

// The game's output is read as UTF-8, so the game must write UTF-8. The character set a process
// takes is LC_ALL's, else LANG's (LC_CTYPE is not passed on). A UTF-8 choice of the player's
// goes through as it is; otherwise LC_ALL is dropped and LANG names UTF-8 (the player's own LANG
// when that one does, else C.UTF-8, which glibc always has).
void settle_game_locale(std::vector<std::pair<std::string, std::string>>& environment) {
  auto find = [&](std::string_view name) {
    return std::find_if(environment.begin(), environment.end(), [&](const auto& entry) { return entry.first == name; });
  };
  auto all = find("LC_ALL");
  auto lang = find("LANG");
  const bool all_set = all != environment.end() && !all->second.empty();
  const bool lang_set = lang != environment.end() && !lang->second.empty();
  // An empty variable counts as unset, so an empty LC_ALL lets LANG decide. With LC_ALL=C and
  // LANG=ru_RU.UTF-8 the choice is "C": LC_ALL is removed below and LANG stays as it is.
  const std::string_view chosen = all_set ? std::string_view(all->second) : lang_set ? std::string_view(lang->second) : "";
  if (names_utf8_codeset(chosen)) return;
  if (all != environment.end()) environment.erase(all);
  // Erasing from the vector invalidates the earlier iterator, so LANG has to be looked up again.
  lang = find("LANG");
  if (lang != environment.end()) {
    if (!names_utf8_codeset(lang->second)) lang->second = "C.UTF-8";
    return;
  }
  // Where the kept list puts LANG: after the variables before it.
  auto at = environment.begin();
  for (std::string_view name : kKeptEnvironment) {
    if (name == "LANG") break;
    if (at != environment.end() && at->first == name) ++at;
  }
  environment.insert(at, {"LANG", "C.UTF-8"});
}

}  // namespace

Status validate_launch_settings(const LaunchSettings& settings, std::uint64_t total_physical_mib) {
  if (!parse_uuid(settings.server_id)) return fail(launcher_error_new("SERVER_ID_INVALID", "Некорректный server ID."));
  // Multiplying by 3 first keeps the rounding exact; totals too large for that take a quarter of
  // the maximum instead of wrapping around.
  const std::uint64_t three_quarters =
      total_physical_mib > UINT64_MAX / 3 ? UINT64_MAX / 4 : total_physical_mib * 3 / 4;
  // The comparison keeps the unsigned subtraction from wrapping on machines with 2048 MiB or less.
  const std::uint64_t minus_system = total_physical_mib > 2048 ? total_physical_mib - 2048 : 0;
  // The smaller limit wins: 16384 MiB gives min(12288, 14336) = 12288, and 4096 gives min(3072,
  // 2048) = 2048. Below 3072 MiB in total the bound drops under the required 1024, so no memory
  // setting passes.
  const std::uint64_t bound = std::min(three_quarters, minus_system);
  const bool ok = settings.memory_mb >= 1024 && settings.memory_mb <= bound && settings.width >= 640 &&
                  settings.width <= 7680 && settings.height >= 480 && settings.height <= 4320;
  if (!ok) {
    return fail(launcher_error_new(
        "LAUNCH_SETTINGS_INVALID",
        "RAM должна оставлять минимум 2 GB системе; разрешение должно находиться в допустимых пределах."));
  }
  return {};
}

Result<ProcessCommand> prepare_java_command(
    const fs::path& java_path, const fs::path& instance_dir,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  ProcessCommand command;
  command.program = java_path;
  command.working_directory = instance_dir;
  // Variables outside the kept list are not copied, and a kept one that the lookup does not find
  // is skipped rather than set to an empty value.
  for (std::string_view name : kKeptEnvironment) {
    const std::string key(name);
    if (auto value = lookup(key)) command.environment.emplace_back(key, std::move(*value));
  }
  settle_game_locale(command.environment);
  const fs::path temp = instance_dir / kGameTempFolderName;
  // The folder must exist before the command is handed out, since the three variables below and
  // the JVM's own property name it.
  if (auto ensured = ensure_managed_directory(temp, instance_dir); !ensured) return fail(ensured.error());
  for (std::string_view name : {"TEMP", "TMP", "TMPDIR"}) command.environment.emplace_back(name, temp.string());
  return command;
}

// Replaces one name at a time across the whole text. An inserted value can itself contain the
// placeholder of a name handled later, which is then replaced too.
Result<std::string> expand_placeholders(std::string_view text, const LaunchPlaceholders& values) {
  std::string current(text);
  for (const auto& [name, value] : values.values) {
    const std::string needle = "${" + name + "}";
    std::string next;
    std::size_t from = 0;
    for (;;) {
      const std::size_t found = current.find(needle, from);
      if (found == std::string::npos) break;
      next.append(current, from, found - from);
      next.append(value);
      // The search goes on behind the placeholder in the old text, while the result grows in
      // `next`. A value that contains its own placeholder therefore cannot make the loop endless.
      from = found + needle.size();
    }
    next.append(current, from, std::string::npos);
    current = std::move(next);
  }
  // Whatever still opens a placeholder was not in the table: "${version_type}/${other}" becomes
  // "release/${other}" and is refused. A NUL is refused as well, because process arguments are C
  // strings and would end there.
  if (current.find("${") != std::string::npos || current.find('\0') != std::string::npos) {
    return fail(placeholder_unknown());
  }
  return current;
}

Result<std::vector<std::string>> build_launch_arguments(const BuildManifest& manifest, const fs::path& instance_dir,
                                                        const JoinCredential& credential,
                                                        const LaunchSettings& settings) {
  const LaunchDefinition& launch = manifest.launch;
  std::string class_path;
  for (const std::string& entry : launch.classpath) {
    auto resolved = resolve_managed_path(instance_dir, entry, false);
    if (!resolved) return fail(resolved.error());
    if (!is_regular_file_here(*resolved)) {
      return fail(launcher_error_new("CLASSPATH_FILE_MISSING", "Один из classpath файлов отсутствует."));
    }
    // The separator goes between entries and not at the ends, because Java reads an empty class
    // path entry as the current folder.
    if (!class_path.empty()) class_path.push_back(kClassPathSeparator);
    class_path.append(resolved->string());
  }
  auto natives = resolve_managed_path(instance_dir, launch.natives_directory, false);
  if (!natives) return fail(natives.error());
  auto assets = resolve_managed_path(instance_dir, launch.assets_directory, false);
  if (!assets) return fail(assets.error());
  if (!is_folder_here(*natives) || !is_folder_here(*assets)) {
    return fail(launcher_error_new("GAME_CONTENT_MISSING",
                                   "Signed natives/assets directory отсутствует. Требуется полностью опубликованная сборка."));
  }
  std::string uuid_plain = credential.minecraft_uuid;
  // The game argument takes the UUID as bare hex digits, so the usual 36 characters become 32.
  std::erase(uuid_plain, '-');
  LaunchPlaceholders values;
  // The complete set of names a signed argument may use. Adding one to a manifest without adding
  // it here makes the launch fail with LAUNCH_PLACEHOLDER_UNKNOWN.
  values.values = {
      {"assets_index_name", launch.asset_index},
      {"assets_root", assets->string()},
      {"auth_player_name", credential.username},
      {"auth_uuid", uuid_plain},
      {"game_directory", instance_dir.string()},
      {"launcher_name", std::string(kLauncherName)},
      {"launcher_version", std::string(launcher_version())},
      {"natives_directory", natives->string()},
      {"user_type", "legacy"},
      {"version_name", manifest.version},
      {"version_type", "release"},
  };
  std::vector<std::string> arguments = {
      "-Xms512M",
      "-Xmx" + std::to_string(settings.memory_mb) + "M",
      "-Djava.library.path=" + natives->string(),
      // The JVM here ignores TEMP and TMP; its own property points it at the private folder.
      "-Djava.io.tmpdir=" + (instance_dir / kGameTempFolderName).string(),
  };
  for (const std::string& argument : launch.jvm_arguments) {
    // An argument stays one element after expansion, so a space in a folder's path does not split
    // it.
    auto expanded = expand_placeholders(argument, values);
    if (!expanded) return fail(expanded.error());
    arguments.push_back(std::move(*expanded));
  }
  // The order matters from here: java takes what stands before the main class as its own options
  // and passes what follows it to the game.
  arguments.push_back("-cp");
  arguments.push_back(std::move(class_path));
  arguments.push_back(launch.main_class);
  for (const std::string& argument : launch.game_arguments) {
    auto expanded = expand_placeholders(argument, values);
    if (!expanded) return fail(expanded.error());
    arguments.push_back(std::move(*expanded));
  }
  arguments.insert(arguments.end(), {"--width", std::to_string(settings.width), "--height", std::to_string(settings.height)});
  if (settings.fullscreen) arguments.push_back("--fullscreen");
  const JoinTarget& target = credential.server;
  if (launch.auto_connect_mode == "quick_play") {
    // An IPv6 literal takes brackets, or its colons would run into the port's.
    const bool ipv6 = target.host.find(':') != std::string::npos;
    // The host "::1" with port 25565 becomes "[::1]:25565", while a name or an IPv4 address is
    // left as it is.
    const std::string host = ipv6 ? "[" + target.host + "]" : target.host;
    arguments.push_back("--quickPlayMultiplayer");
    arguments.push_back(host + ":" + std::to_string(target.port));
  } else {
    // Any other mode ends up here. Host and port are separate arguments, so an IPv6 host needs no
    // brackets.
    arguments.insert(arguments.end(), {"--server", target.host, "--port", std::to_string(target.port)});
  }
  return arguments;
}

// Takes the first quoted run as the version and derives the major number from it: "17.0.8" gives
// 17, and the older form "1.8.0_392" gives 8. Text without a quote returns an untouched reading.
JavaVersionReading read_java_version_text(std::string_view text) {
  JavaVersionReading reading;
  const std::size_t open = text.find('"');
  if (open == std::string_view::npos) return reading;
  const std::size_t close = text.find('"', open + 1);
  // If the closing quote is missing, the rest of the text is taken as the version.
  reading.version = std::string(text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
  const std::string_view version = reading.version;
  std::string_view major_text;
  if (version.size() >= 2 && version.starts_with("1.")) {
    const std::string_view rest = version.substr(2);
    major_text = rest.substr(0, rest.find('.'));
  } else {
    // Early access and build suffixes are cut off too, so "21-ea" and "21+35" both give 21.
    major_text = version.substr(0, version.find_first_of(".-+_"));
  }
  if (!major_text.empty() && major_text.front() == '+') major_text.remove_prefix(1);
  if (major_text.empty()) return reading;
  std::uint64_t value = 0;
  for (char c : major_text) {
    // A part that is not a plain number leaves the major unset, but the version text is still
    // returned.
    if (c < '0' || c > '9') return reading;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing, however long the run of
    // digits is.
    if (value > UINT32_MAX) return reading;
  }
  reading.major = static_cast<std::uint32_t>(value);
  return reading;
}

}  // namespace varn
