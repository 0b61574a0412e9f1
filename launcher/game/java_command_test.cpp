/*
 * Pins down how a launch request becomes a Java command: which settings pass, how placeholders
 * expand, which arguments come out in which order, which environment the process gets and how
 * version output is read. Tables of rows drive the rule-like functions, while the argument tests
 * build a real folder tree on disk because the builder inspects files, folders and links.
 * Environment tests pass in their own lookup, so the variables of the machine running them play no
 * part. Refusals are compared by error code, and where two things are wrong at once the expected
 * code also fixes which check comes first.
 */
#include "game/java_command.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

struct SettingsCase {
  std::string name;
  LaunchSettings settings;
  // Physical memory is handed in as a number, so rows can describe machines of any size.
  std::uint64_t total_mib;
  std::string code;  // empty: passes
};
// Rows print by name, so test names never show raw bytes.
void PrintTo(const SettingsCase& row, std::ostream* out) { *out << row.name; }

class LaunchSettingsRule : public ::testing::TestWithParam<SettingsCase> {};

// A pass is turned into an empty string so that accepted and refused rows share one comparison;
// error() is read only when the result holds no value.
TEST_P(LaunchSettingsRule, DecidesByTheBoundOfTheMachine) {
  const SettingsCase& row = GetParam();
  auto checked = validate_launch_settings(row.settings, row.total_mib);
  EXPECT_EQ(checked ? std::string() : checked.error().code, row.code);
}

constexpr std::string_view kId = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
// Defaults are a valid size and id, so a row that names only the memory can fail only because of
// the memory.
LaunchSettings with(std::uint64_t memory, std::uint32_t width = 1280, std::uint32_t height = 720,
                    std::string id = std::string(kId)) {
  return LaunchSettings{std::move(id), memory, width, height, false};
}

// The memory limit is the smaller of three quarters of the total and the total minus 2048 MiB,
// with 1024 as the least request. At 8192 both give 6144, so 6145 fails; at 4096 they give 3072
// and 2048, so 2049 fails; at 3071 only 1023 is left, below the minimum, and no request can pass.
// Width runs from 640 to 7680 and height from 480 to 4320, edges included. Row names become test
// names, so they must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchSettingsRule,
    ::testing::Values(
        SettingsCase{"ThreeQuartersOf8GiB", with(6144), 8192, ""},
        SettingsCase{"OneMiBAboveThreeQuarters", with(6145), 8192, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"TotalMinus2GiBIsSmallerAt4GiB", with(2048), 4096, ""},
        SettingsCase{"AboveTotalMinus2GiB", with(2049), 4096, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"OnlyTheMinimumAt3GiB", with(1024), 3072, ""},
        SettingsCase{"NothingBelow3GiB", with(1024), 3071, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"Below1GiB", with(1023), 65536, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"WidthLowEdge", with(2048, 640, 480), 8192, ""},
        SettingsCase{"WidthHighEdge", with(2048, 7680, 4320), 8192, ""},
        SettingsCase{"WidthTooSmall", with(2048, 639, 720), 8192, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"WidthTooLarge", with(2048, 7681, 720), 8192, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"HeightTooSmall", with(2048, 1280, 479), 8192, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"HeightTooLarge", with(2048, 1280, 4321), 8192, "LAUNCH_SETTINGS_INVALID"},
        SettingsCase{"HugeTotalSaturates", with(4096), UINT64_MAX, ""},
        SettingsCase{"BracedUpperCaseIdPasses", with(2048, 1280, 720, "{0F8A3C2E-4B1D-4E6F-8A9B-1C2D3E4F5A6B}"), 8192, ""},
        SettingsCase{"BadIdBeatsBadSize", with(1, 1, 1, "not-a-uuid"), 8192, "SERVER_ID_INVALID"}),
    [](const ::testing::TestParamInfo<SettingsCase>& row) { return row.param.name; });

// Entries must stay in ascending byte order of their names, because that is the order of expansion
// the table promises; put a new name in its sorted place, not at the end.
LaunchPlaceholders sample_values() {
  return LaunchPlaceholders{{{"assets_index_name", "5"},
                             {"assets_root", "/i/assets"},
                             {"auth_player_name", "Steve"},
                             {"auth_uuid", "0a1b"},
                             {"game_directory", "/i"},
                             {"launcher_name", "Varnolet"},
                             {"launcher_version", "0.1.1"},
                             {"natives_directory", "/i/natives"},
                             {"user_type", "legacy"},
                             {"version_name", "1.20.1-varn.3"},
                             {"version_type", "release"}}};
}

// A lone dollar sign or brace is ordinary text and passes unchanged; only the pair "${" left over
// after replacement, closed or not, is refused.
TEST(ExpandPlaceholders, ReplacesKnownNamesAndRefusesWhatRemains) {
  // The NUL row gives its length explicitly, since a string built from the bare literal would stop
  // after "a" and the row would then test nothing.
  const struct {
    std::string text;
    std::optional<std::string> expanded;
  } rows[] = {
      {"-Dv=${version_name}", "-Dv=1.20.1-varn.3"},
      {"-Dl=${launcher_name}", "-Dl=Varnolet"},
      {"${auth_player_name}-${auth_player_name}", "Steve-Steve"},
      {"cost $5 {x}", "cost $5 {x}"},
      {"-Dx=${unknown}", std::nullopt},
      {"-Dx=${", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& row : rows) {
    auto expanded = expand_placeholders(row.text, sample_values());
    if (row.expanded) {
      ASSERT_TRUE(expanded.has_value()) << row.text;
      EXPECT_EQ(*expanded, *row.expanded);
    } else {
      ASSERT_FALSE(expanded.has_value()) << row.text;
      EXPECT_EQ(expanded.error().code, "LAUNCH_PLACEHOLDER_UNKNOWN");
    }
  }
  // A value is scanned again for the names after its own, never for its own.
  LaunchPlaceholders chained{{{"assets_root", "${version_name}"}, {"version_name", "V"}}};
  // The first name turns the text into "${version_name}", and that name sorts later, so its own
  // turn still comes and yields "V".
  EXPECT_EQ(expand_placeholders("${assets_root}", chained).value(), "V");
  // Here the value puts its own name back after its turn has passed, so "${" remains and the call
  // fails instead of looping.
  LaunchPlaceholders self{{{"assets_root", "${assets_root}"}}};
  EXPECT_FALSE(expand_placeholders("${assets_root}", self).has_value());
}

// An instance folder holding what the launch definition names.
struct Instance {
  // Folders come first because the file streams do not create them. The manifest's "mods/join.jar"
  // is not written, and the tests still expect a complete argument list without it.
  Instance() {
    for (auto* folder : {"libraries", "natives", "assets"}) fs::create_directories(root / folder);
    std::ofstream(root / "libraries/client.jar") << "c";
    std::ofstream(root / "libraries/bootstrap.jar") << "b";
    manifest.version = "1.20.1-varn.3";
    manifest.launch = LaunchDefinition{"net.Main",
                                       {"libraries/client.jar", "libraries/bootstrap.jar"},
                                       "natives",
                                       "assets",
                                       "5",
                                       {"-Dgame.dir=${game_directory}"},
                                       {"--uuid", "${auth_uuid}"},
                                       "legacy",
                                       "mods/join.jar"};
    credential.username = "Steve";
    // Stored with dashes, while the expected value after "--uuid" has none.
    credential.minecraft_uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    credential.server = JoinTarget{"id", "play.example.test", 25565};
  }
  testkit::TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order and this one is
  // computed from dir.
  fs::path root = dir / "instance";
  BuildManifest manifest;
  JoinCredential credential;
  LaunchSettings settings{std::string(kId), 2048, 1280, 720, false};
};

// Compares the whole list, so an added, dropped or moved argument fails. The launcher's own JVM
// options come before the manifest's, then the class path, the main class, the manifest's game
// arguments, and last the window size and server.
TEST(BuildLaunchArguments, WritesTheRowsInOrder) {
  Instance instance;
  auto arguments = build_launch_arguments(instance.manifest, instance.root, instance.credential, instance.settings);
  ASSERT_TRUE(arguments.has_value()) << arguments.error().code;
  const std::string root = instance.root.string();
  EXPECT_EQ(*arguments, (std::vector<std::string>{
                            "-Xms512M", "-Xmx2048M", "-Djava.library.path=" + root + "/natives",
                            "-Djava.io.tmpdir=" + root + "/.varn-temp", "-Dgame.dir=" + root, "-cp",
                            root + "/libraries/client.jar:" + root + "/libraries/bootstrap.jar", "net.Main", "--uuid",
                            "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "--width", "1280", "--height", "720", "--server",
                            "play.example.test", "--port", "25565"}));

  // Changes three inputs on the same instance and checks only the tail, where their effects
  // appear.
  instance.settings.fullscreen = true;
  instance.manifest.launch.auto_connect_mode = "quick_play";
  // An IPv6 host holds colons itself, so in the joined host and port form it is wrapped in
  // brackets: "::1" with 25565 becomes "[::1]:25565".
  instance.credential.server.host = "::1";
  auto quick = build_launch_arguments(instance.manifest, instance.root, instance.credential, instance.settings);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(std::vector<std::string>(quick->end() - 3, quick->end()),
            (std::vector<std::string>{"--fullscreen", "--quickPlayMultiplayer", "[::1]:25565"}));
}

// Each block builds its own instance, so content removed in one cannot cause the error seen in
// another.
TEST(BuildLaunchArguments, MissingContentIsFoundInOrder) {
  {
    Instance instance;
    fs::remove(instance.root / "libraries/bootstrap.jar");
    // Both the class path and the natives folder are now broken; the code that comes back shows
    // which is looked at first.
    fs::remove_all(instance.root / "natives");
    auto arguments = build_launch_arguments(instance.manifest, instance.root, instance.credential, instance.settings);
    EXPECT_EQ(arguments.error().code, "CLASSPATH_FILE_MISSING") << "the class path is tested first";
  }
  {
    Instance instance;
    fs::remove(instance.root / "libraries/client.jar");
    fs::create_directories(instance.root / "libraries/client.jar");
    auto arguments = build_launch_arguments(instance.manifest, instance.root, instance.credential, instance.settings);
    EXPECT_EQ(arguments.error().code, "CLASSPATH_FILE_MISSING") << "a folder is no class-path file";
  }
  {
    Instance instance;
    fs::remove_all(instance.root / "assets");
    auto arguments = build_launch_arguments(instance.manifest, instance.root, instance.credential, instance.settings);
    EXPECT_EQ(arguments.error().code, "GAME_CONTENT_MISSING");
  }
  {
    Instance instance;
    fs::remove(instance.root / "libraries/client.jar");
    // The link leads to a real jar inside the same instance and is still refused: being a link is
    // enough, wherever it points.
    fs::create_symlink(instance.root / "libraries/bootstrap.jar", instance.root / "libraries/client.jar");
    auto arguments = build_launch_arguments(instance.manifest, instance.root, instance.credential, instance.settings);
    EXPECT_EQ(arguments.error().code, "PATH_REPARSE_POINT");
  }
}

TEST(BuildLaunchArguments, AnInstancePathWithAPlaceholderFailsOnlyTheArgumentsThatUseIt) {
  Instance instance;
  // The folder name itself contains "${name}", which is in no placeholder table. After the rename
  // instance.root no longer exists, so the calls below must be given the new path.
  const fs::path odd = instance.dir / "odd${name}";
  fs::rename(instance.root, odd);
  auto arguments = build_launch_arguments(instance.manifest, odd, instance.credential, instance.settings);
  EXPECT_EQ(arguments.error().code, "LAUNCH_PLACEHOLDER_UNKNOWN");
  // The default JVM argument uses "${game_directory}", whose value brings "${name}" into the text
  // and leaves it unresolved. With that argument gone the same path is accepted, since it then
  // appears only in arguments the launcher writes itself.
  instance.manifest.launch.jvm_arguments = {"-Dplain=1"};
  auto plain = build_launch_arguments(instance.manifest, odd, instance.credential, instance.settings);
  ASSERT_TRUE(plain.has_value()) << "the launcher's own library path is never expanded";
  EXPECT_EQ((*plain)[2], "-Djava.library.path=" + (odd / "natives").string());
}

// LD_PRELOAD is not on the kept list and disappears, and the launcher's TMPDIR is replaced by the
// instance's folder. LANG is not set here, so "C.UTF-8" is put in at its place between HOME and
// PATH.
TEST(PrepareJavaCommand, KeepsOnlyTheListedVariablesAndAPrivateTempFolder) {
  testkit::TempDir dir;
  const std::map<std::string, std::string> launcher_env = {
      {"HOME", "/home/p"}, {"PATH", "/usr/bin"}, {"DISPLAY", ":1"}, {"LD_PRELOAD", "/evil.so"}, {"TMPDIR", "/tmp/x"}};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = launcher_env.find(name);
    if (it == launcher_env.end()) return std::nullopt;
    return it->second;
  };
  auto command = prepare_java_command("/java", dir.path(), lookup);
  ASSERT_TRUE(command.has_value()) << command.error().code;
  const std::string temp = (dir.path() / ".varn-temp").string();
  // The environment is a list of pairs, so this comparison checks order as well as content.
  EXPECT_EQ(command->environment, (std::vector<std::pair<std::string, std::string>>{
                                      {"HOME", "/home/p"}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin"},
                                      {"DISPLAY", ":1"}, {"TEMP", temp}, {"TMP", temp}, {"TMPDIR", temp}}));
  EXPECT_EQ(command->working_directory, dir.path());
  EXPECT_TRUE(command->arguments.empty());
  // Nothing in the test made this folder; the call did.
  EXPECT_TRUE(fs::is_directory(temp));

  testkit::TempDir linked;
  fs::create_directories(linked / "elsewhere");
  // The link's target exists and is a folder, so the refusal comes from the link and not from a
  // missing path.
  fs::create_directory_symlink(linked / "elsewhere", linked / ".varn-temp");
  auto refused = prepare_java_command("/java", linked.path(), lookup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "PATH_REPARSE_POINT");
}

// The game's output is read as UTF-8: whatever the launcher's locale, the game's names UTF-8,
// and a UTF-8 locale of the player's goes through unchanged.
TEST(PrepareJavaCommand, TheGameAlwaysGetsAUtf8Locale) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  // LC_ALL overrides LANG when it is set and not empty, so it decides when present. A non-UTF-8
  // LC_ALL is dropped, and LANG is replaced only if it does not name UTF-8 either: POSIX over
  // en_US.UTF-8 leaves just en_US.UTF-8. A UTF-8 LC_ALL lets even LANG=C through untouched.
  const struct {
    std::string_view name;
    Variables launcher;
    Variables game;  // the locale variables the game gets, in order
  } rows[] = {
      {"no locale at all", {}, {{"LANG", "C.UTF-8"}}},
      {"POSIX language", {{"LANG", "POSIX"}}, {{"LANG", "C.UTF-8"}}},
      {"a legacy character set", {{"LANG", "ru_RU.KOI8-R"}}, {{"LANG", "C.UTF-8"}}},
      {"an empty language", {{"LANG", ""}}, {{"LANG", "C.UTF-8"}}},
      {"a UTF-8 language", {{"LANG", "ru_RU.UTF-8"}}, {{"LANG", "ru_RU.UTF-8"}}},
      {"glibc's other spelling", {{"LANG", "de_DE.utf8@euro"}}, {{"LANG", "de_DE.utf8@euro"}}},
      {"UTF-8 without a dot is no codeset", {{"LANG", "UTF-8"}}, {{"LANG", "C.UTF-8"}}},
      {"LC_ALL=POSIX over a UTF-8 language", {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "POSIX"}}, {{"LANG", "en_US.UTF-8"}}},
      {"LC_ALL=C alone", {{"LC_ALL", "C"}}, {{"LANG", "C.UTF-8"}}},
      {"a UTF-8 LC_ALL over a legacy language",
       {{"LANG", "C"}, {"LC_ALL", "ru_RU.UTF-8"}},
       {{"LANG", "C"}, {"LC_ALL", "ru_RU.UTF-8"}}},
      {"an empty LC_ALL leaves LANG in charge", {{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", ""}},
       {{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", ""}}},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir;
    std::map<std::string, std::string> launcher_env(row.launcher.begin(), row.launcher.end());
    // HOME and PATH are the neighbours of LANG in the kept list, so both must be set for the
    // position check below to mean anything.
    launcher_env["HOME"] = "/home/p";
    launcher_env["PATH"] = "/usr/bin";
    launcher_env["LC_CTYPE"] = "ru_RU.UTF-8";  // never passed on, so it cannot be the reason
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = launcher_env.find(name);
      if (it == launcher_env.end()) return std::nullopt;
      return it->second;
    };
    auto command = prepare_java_command("/java", dir.path(), lookup);
    ASSERT_TRUE(command.has_value()) << row.name;
    Variables locale;
    std::vector<std::string> names;
    // Every name is recorded for the order check, while only the two locale variables are held
    // against the row.
    for (const auto& [name, value] : command->environment) {
      names.push_back(name);
      if (name == "LANG" || name == "LC_ALL") locale.emplace_back(name, value);
    }
    EXPECT_EQ(locale, row.game) << row.name;
    // LANG keeps its place in the kept list: after HOME, before PATH.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), (std::vector<std::string>{"HOME", "LANG"}))
        << row.name;
  }
}

// The major is the leading number, except that a leading "1." passes the role to the second
// number: "1.8.0_392" gives 8. Reading stops at the first character that is no digit, so "21-ea"
// gives 21. A number too large for 32 bits, or no number at all, gives no major but keeps the
// version text. A missing closing quote lets the version run to the end of the text.
TEST(ReadJavaVersionText, FindsTheQuotedVersionAndItsMajor) {
  const struct {
    std::string_view text;
    std::string version;
    std::optional<std::uint32_t> major;
  } rows[] = {
      {"openjdk version \"17.0.8\" 2023-07-18\n", "17.0.8", 17},
      {"java version \"1.8.0_392\"\n", "1.8.0_392", 8},
      {"openjdk version \"21-ea\"", "21-ea", 21},
      {"openjdk version \"21+35\"", "21+35", 21},
      {"no quotes at all", "", std::nullopt},
      {"open \"17.0.8", "17.0.8", 17},
      {"\"1.\"", "1.", std::nullopt},
      {"\"99999999999.0\"", "99999999999.0", std::nullopt},
      {"\"x17\"", "x17", std::nullopt},
  };
  for (const auto& row : rows) {
    auto reading = read_java_version_text(row.text);
    EXPECT_EQ(reading.version, row.version) << row.text;
    EXPECT_EQ(reading.major, row.major) << row.text;
  }
}

}  // namespace
}  // namespace varn
