/*
 * Tests the package buffer, the file swap, the clean-up and the whole install command. The swap
 * tests work on a temporary folder with a small executable and make single steps fail through the
 * fault hook. The command's tests add a release endpoint and a download origin on loopback, run
 * the coroutine to its end on a Runtime and record the restart instead of replacing the process.
 * Two tables drive the failure cases: a row arranges the fixture, the command runs, and shared
 * checks confirm that the old release is untouched. Changes to the record count once it is
 * published, changes to the policy when the next installation starts.
 */
#include "updater/update_install.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/unprivileged.hpp"
#include "testkit/update_release.hpp"
#include "updater/process_services.hpp"
#include "updater/update_cleanup.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testkit::DownloadOrigin;
using testkit::OriginStep;
using testkit::TestSigningKey;

constexpr std::string_view kInstallerText = "Нет доступа к папке лаунчера. Установите обновление через установщик.";
constexpr std::string_view kPackagePath = "/launcher/varnolet-0.1.2";
// The new release: a script, so that running the installed file shows which release it is.
constexpr std::string_view kNewRelease = "#!/bin/sh\necho new-release \"$@\"\n";

// Blocks the calling thread until the coroutine has finished on the runtime's executor; an
// exception thrown in it comes out of get().
template <class T>
T run_to_end(Runtime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  // Aborts rather than returns: a coroutine that still runs would go on using fixture objects
  // while they are destroyed.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
  return future.get();
}

std::string file_text(const fs::path& path) { return testkit::read_text_file(path); }

// The log is process-wide; every suite of this binary shares one folder for it, removed when the
// process ends (the logger is closed after each test).
fs::path shared_log_file() {
  static testkit::TempDir dir;
  // The folder is made first, then the comma expression opens the logger in it, a single time
  // however many tests ask for the path.
  static const bool opened = (init_logger(dir.path()), true);
  (void)opened;
  return dir.path() / "logs" / "launcher.log";
}

// An install folder holding a copy of a small real executable, never the test binary.
struct InstallFolder {
  InstallFolder() {
    // The default member initialisers have run by now, so executable already names a file in the
    // fresh folder.
    fs::copy_file("/usr/bin/true", executable);
    fs::permissions(executable, fs::perms(0755));
    old_release = file_text(executable);
  }
  // True when the executable has its first contents and both update names are free. symlink_status
  // looks at the name itself, so a dangling link left there counts as a leftover too.
  bool only_old_release() const {
    return file_text(executable) == old_release && !fs::exists(fs::symlink_status(staged_update_path(executable))) &&
           !fs::exists(fs::symlink_status(backup_executable_path(executable)));
  }
  // Declared before executable, whose initialiser joins a name to it.
  testkit::TempDir dir;
  fs::path executable = dir / "varnolet";
  std::string old_release;
};

// A record whose size and digest fit the content. The tests hand it straight to the package check
// or the swap, so it carries no signature and its url is not fetched.
UpdateManifest manifest_for(std::string_view content) {
  UpdateManifest record;
  record.schema_version = 1;
  record.version = "0.1.2";
  // The log test expects this number and the version above in its line: "installed 0.1.2 (sequence
  // 5)".
  record.sequence = 5;
  record.channel = "stable";
  record.platform = std::string(kUpdatePlatform);
  record.url = "https://127.0.0.1/p";
  record.size = content.size();
  record.sha256 = hex_lower(sha256(content));
  record.publisher = "Varnolet Team";
  return record;
}

// Returns a finished package: finish() fixes the digest, and without one check_update_package
// refuses even the right bytes.
UpdatePackage package_of(std::string_view content) {
  UpdatePackage package(content.size());
  EXPECT_TRUE(package.append({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  package.finish();
  return package;
}

// Runs the program through the shell and appends what it writes to either output stream to output.
// Returns its exit code, or -1 when the pipe cannot be opened or the command did not end by
// exiting.
int run_and_capture(const fs::path& program, std::string& output) {
  const std::string command = program.string() + " one 'two words' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdatePackageTest, KeepsBytesInOrderAcrossBlocksAndRefusesBeyondTheSignedSize) {
  // One full block and 100 bytes more, so the content needs a second, partly filled block.
  const std::size_t size = kPackageBlockBytes + 100;
  std::vector<std::uint8_t> bytes(size);
  // i * 31 alone repeats every 256 bytes. The shifted term adds one for each 4096, so byte 0 is 0
  // and byte 4096 is 1, and stretches stored in the wrong order show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  UpdatePackage package(size);
  for (std::size_t at = 0; at < size; at += 65536) {
    // The last piece is cut to what remains, so the appends add up to exactly size.
    const std::size_t take = std::min<std::size_t>(65536, size - at);
    ASSERT_TRUE(package.append(std::span(bytes).subspan(at, take)));
  }
  // The package is full here. The size and digest checked below also show that the refused byte
  // left no trace in it.
  EXPECT_FALSE(package.append(std::vector<std::uint8_t>{1})) << "one byte beyond the signed size";
  package.finish();
  EXPECT_EQ(package.size(), size);
  EXPECT_EQ(package.sha256_hex(), hex_lower(sha256(bytes)));
  std::vector<std::uint8_t> joined;
  std::size_t blocks = 0;
  package.for_each_block([&](std::span<const std::uint8_t> block) {
    ++blocks;
    joined.insert(joined.end(), block.begin(), block.end());
    // true asks for the next block; the installation returns false here to stop after a failed
    // write.
    return true;
  });
  EXPECT_EQ(blocks, 2u);
  EXPECT_TRUE(joined == bytes);
}

TEST(UpdatePackageTest, CheckComparesSizeAndDigest) {
  const std::string content = "abc";
  EXPECT_TRUE(check_update_package(manifest_for(content), package_of(content)).has_value());
  // Keeps the digest of "abc" but claims 4 bytes. The package below has room for 4 and receives 3,
  // so the digests agree and the size alone has to cause the refusal.
  UpdateManifest longer = manifest_for(content);
  longer.size = 4;
  UpdatePackage short_package(4);
  ASSERT_TRUE(short_package.append({reinterpret_cast<const std::uint8_t*>(content.data()), 3}));
  short_package.finish();
  // Three bytes as well, so the size agrees and the digest has to cause the refusal.
  UpdateManifest other_hash = manifest_for("abd");
  for (const auto& [record, package] : {std::pair{&longer, &short_package}}) {
    auto checked = check_update_package(*record, *package);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, "UPDATE_HASH_INVALID");
    EXPECT_EQ(checked.error().message, "Загруженный update package не совпадает с signed metadata.");
  }
  EXPECT_FALSE(check_update_package(other_hash, package_of(content)).has_value());
  // Holds all the right bytes, but finish() is left out on purpose.
  UpdatePackage unfinished(3);
  ASSERT_TRUE(unfinished.append({reinterpret_cast<const std::uint8_t*>(content.data()), 3}));
  EXPECT_FALSE(check_update_package(manifest_for(content), unfinished).has_value()) << "no digest yet";
}

TEST(UpdateSwapTest, SwapsInTheNewReleaseKeepsTheOldOneAsBackupAndLogs) {
  (void)shared_log_file();
  InstallFolder folder;
  const fs::path running = folder.executable;
  auto installed = install_update_file(manifest_for(kNewRelease), package_of(kNewRelease), running);
  ASSERT_TRUE(installed.has_value()) << installed.error();

  EXPECT_EQ(file_text(running), kNewRelease);
  // The rename puts the staged file itself at this name, so the mode comes from its creation and
  // not from the old executable.
  EXPECT_EQ(fs::status(running).permissions(), fs::perms(0755));
  // The backup is a second link to the old file. The rename gives the executable's name to the new
  // file, and the old contents stay reachable under this one.
  EXPECT_EQ(file_text(backup_executable_path(running)), folder.old_release);
  EXPECT_FALSE(fs::exists(staged_update_path(running)));
  std::string output;
  // Running the file proves that it can be executed and gets its arguments: the shell passes "one"
  // and "two words", and echo joins them with a space.
  EXPECT_EQ(run_and_capture(running, output), 0);
  EXPECT_EQ(output, "new-release one two words\n");
  EXPECT_NE(file_text(shared_log_file()).find("INFO [update] installed 0.1.2 (sequence 5)"), std::string::npos);

  // What the next start does: the backup goes and the installed release stays.
  finish_pending_update(running);
  EXPECT_FALSE(fs::exists(backup_executable_path(running)));
  EXPECT_EQ(file_text(running), kNewRelease);
}

// Every step's failure returns the folder to the old release alone.
struct SwapFault {
  // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores but
  // no spaces.
  std::string name;
  SwapStep step;
  std::string code;
  std::string message;
};

// GoogleTest finds this through the argument's namespace and prints the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const SwapFault& value, std::ostream* out) { *out << value.name; }

class UpdateSwapFaults : public ::testing::TestWithParam<SwapFault> {};

TEST_P(UpdateSwapFaults, LeaveTheOldReleaseAndNothingElse) {
  InstallFolder folder;
  const SwapStep failing = GetParam().step;
  std::vector<SwapStep> reached;
  // The hook notes each step it is asked about and fails the chosen one. For link_backup the list
  // ends up as create_staged, write_staged, sync_staged, link_backup.
  auto installed = install_update_file(manifest_for(kNewRelease), package_of(kNewRelease), folder.executable,
                                       [&](SwapStep step) {
                                         reached.push_back(step);
                                         return step == failing;
                                       });
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().code, GetParam().code);
  EXPECT_EQ(installed.error().message, GetParam().message);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached.back(), failing) << "no step runs after the failed one";
  // The replacement step has the most to undo: by then the staged file and the backup both exist,
  // and both must be gone.
  EXPECT_TRUE(folder.only_old_release());
  EXPECT_EQ(fs::status(folder.executable).permissions(), fs::perms(0755));
}

// The steps up to the backup link share one code and the installer text; the replacement has its
// own, since by then the folder has proved writable.
const SwapFault kSwapFaults[] = {
    {"CreateStaged", SwapStep::create_staged, "UPDATE_INSTALL_DENIED", std::string(kInstallerText)},
    {"WriteStaged", SwapStep::write_staged, "UPDATE_INSTALL_DENIED", std::string(kInstallerText)},
    {"SyncStaged", SwapStep::sync_staged, "UPDATE_INSTALL_DENIED", std::string(kInstallerText)},
    {"LinkBackup", SwapStep::link_backup, "UPDATE_INSTALL_DENIED", std::string(kInstallerText)},
    {"ReplaceExecutable", SwapStep::replace_executable, "ATOMIC_REPLACE_FAILED",
     "Linux не смог атомарно заменить проверенный файл."},
};

INSTANTIATE_TEST_SUITE_P(Steps, UpdateSwapFaults, ::testing::ValuesIn(kSwapFaults),
                         [](const ::testing::TestParamInfo<SwapFault>& case_info) { return case_info.param.name; });

TEST(UpdateSwapTest, RefusesAPackageThatDoesNotMatchBeforeTouchingAFile) {
  InstallFolder folder;
  bool touched = false;
  // The comma expression sets the flag and then yields false, so no fault is injected. The flag
  // stays false only when the call ends before its first hooked step.
  auto installed = install_update_file(manifest_for("other bytes"), package_of(kNewRelease), folder.executable,
                                       [&](SwapStep) { return touched = true, false; });
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().code, "UPDATE_HASH_INVALID");
  EXPECT_FALSE(touched);
  EXPECT_TRUE(folder.only_old_release());
}

TEST(UpdateSwapTest, NeverWritesThroughWhatSitsAtTheStagedName) {
  InstallFolder folder;
  // A link at the staged name pointing at a file that must stay as it is.
  const fs::path victim = folder.dir / "victim";
  // Opening the staged name for writing would follow the link and truncate this file; its text
  // afterwards shows that the link was removed and a new file created.
  testkit::write_text_file(victim, "precious");
  fs::create_symlink(victim, staged_update_path(folder.executable));
  // And a leftover backup that is replaced, not appended to.
  testkit::write_text_file(backup_executable_path(folder.executable), "stale backup");
  auto installed = install_update_file(manifest_for(kNewRelease), package_of(kNewRelease), folder.executable);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(file_text(victim), "precious");
  EXPECT_EQ(file_text(folder.executable), kNewRelease);
  EXPECT_EQ(file_text(backup_executable_path(folder.executable)), folder.old_release);

  // A folder in the way of the staged file: refused, old release kept.
  InstallFolder blocked;
  // The directory keeps its name, so the new file cannot be created there and the call ends with
  // the installer text.
  fs::create_directory(staged_update_path(blocked.executable));
  auto refused = install_update_file(manifest_for(kNewRelease), package_of(kNewRelease), blocked.executable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kInstallerText);
  // only_old_release() would not fit here, because the directory still sits at the staged name.
  EXPECT_EQ(file_text(blocked.executable), blocked.old_release);
}

TEST(UpdateCleanupTest, RemovesBothLeftoversAndNothingElse) {
  testkit::TempDir dir;
  const fs::path executable = dir / "varnolet";
  testkit::write_text_file(executable, "exe");
  testkit::write_text_file(dir / "varnolet.old", "old");
  testkit::write_text_file(dir / ".varn-update.exe", "staged");
  // Has the same ending but another program's name: the removal goes by the executable's own name,
  // not by ".old".
  testkit::write_text_file(dir / "other.old", "keep");
  finish_pending_update(executable);
  EXPECT_TRUE(fs::exists(executable));
  EXPECT_TRUE(fs::exists(dir / "other.old"));
  EXPECT_FALSE(fs::exists(dir / "varnolet.old"));
  EXPECT_FALSE(fs::exists(dir / ".varn-update.exe"));
  finish_pending_update(executable);  // nothing left: no failure either

  // A name that is not UTF-8 falls back to the default name.
  EXPECT_EQ(backup_executable_path(dir / "launch\xff"), dir / "varnolet.old");
  EXPECT_EQ(backup_executable_path(dir / "launcher"), dir / "launcher.old");
}

TEST(ProcessArgumentsTest, ReadsThisProcessesArgumentsFromTheKernel) {
  const auto arguments = current_process_arguments();
  ASSERT_FALSE(arguments.empty());
  // The first argument is the program's name, possibly with a path before it, hence the search
  // instead of a comparison.
  EXPECT_NE(arguments.front().find("varn_updater_tests"), std::string::npos);
}

// The whole command against a loopback release endpoint and download origin.
class InstallUpdateTest : public ::testing::Test {
 protected:
  // Ties the servers together: the origin's address for the package goes into the record, and the
  // origin itself into the policy, so the download comes from an approved source. Nothing is
  // published yet, and until a test calls publish() the endpoint answers 404.
  InstallUpdateTest()
      : key_(TestSigningKey::from_seed("release-key", testkit::Ed25519Seed{4, 2})), releases_(api_) {
    (void)shared_log_file();
    package_url_ = origin_.add_file(std::string(kPackagePath), std::string(kNewRelease));
    record_ = testkit::update_record(package_url_, kNewRelease);
    policy_json_ = testkit::update_policy(api_, key_, origin_.origin());
  }

  // Signs the record as it is at this moment, so later changes to record_ have no effect. The
  // channel here is the one it is served under, which may differ from the channel the record
  // names.
  void publish(const Json& record, const std::string& channel = "stable") {
    releases_.set_release(channel, testkit::signed_update_release(key_, record));
  }

  Status install(const std::string& channel = "stable", bool with_executable = true) {
    return install_on(runtime_, channel, with_executable);
  }
  // Builds the policy, the clients and the pieces anew for each call, but shares ops_,
  // in_progress_, the folder and restarts_ between calls. Blocks until the command ends; since the
  // restart only records its path and returns, a success comes back as a Status.
  Status install_on(Runtime& runtime, const std::string& channel = "stable", bool with_executable = true) {
    auto policy = load_policy(write_json(policy_json_));
    EXPECT_TRUE(policy.has_value());
    HttpClientOptions options;
    options.extra_ca_pem = testkit::test_certificates().ca_pem;
    options.connect_timeout = std::chrono::seconds(5);
    options.request_timeout = std::chrono::seconds(30);
    auto client = build_http_client(options);
    EXPECT_TRUE(client.has_value());
    UpdateInstallPieces pieces;
    pieces.api = ApiClient{std::make_shared<const Policy>(std::move(*policy)), *client};
    pieces.make_download_client = [options] { return build_http_client(options); };
    pieces.ops = &ops_;
    pieces.update_in_progress = &in_progress_;
    // Older than the published release; the NotNewer case gives its record this same version.
    pieces.current_version = "0.1.1";
    // Without a path the command still fetches, downloads and checks the package, and stops just
    // before the swap.
    if (with_executable) pieces.executable = folder_.executable;
    pieces.restart = [this](const fs::path& executable) { restarts_.push_back(executable); };
    return run_to_end(runtime, install_update(std::move(pieces), channel));
  }

  // Waits, generously, until the package has been asked for.
  bool package_requested() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The package is requested after the guard is taken and the record verified, so once the
    // request is seen the installation is in the middle of its work.
    while (origin_.requests_for(std::string(kPackagePath)).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Checks the error and that nothing else changed. The first assertion leaves this helper on a
  // success, which keeps error() from being read when there is none.
  void expect_refused(const Status& status, std::string_view code, std::string_view message, bool recoverable = false) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, code);
    EXPECT_EQ(status.error().message, message);
    EXPECT_EQ(status.error().recoverable, recoverable);
    EXPECT_TRUE(folder_.only_old_release());
    EXPECT_TRUE(restarts_.empty());
    EXPECT_FALSE(in_progress_.load()) << "the guard is released on every failure";
    EXPECT_FALSE(ops_.operation_active.load());
  }

  // Declared before releases_, which is constructed from it.
  testkit::FakeProjectApi api_;
  DownloadOrigin origin_;
  TestSigningKey key_;
  testkit::FakeReleaseEndpoint releases_;
  std::string package_url_;
  Json record_;
  Json policy_json_;
  InstallFolder folder_;
  OperationState ops_{std::make_shared<StatePublisher>([](std::string_view, std::string) {})};
  std::atomic<bool> in_progress_{false};
  // Paths handed to the restart, in order; empty means that the command ended before it.
  std::vector<fs::path> restarts_;
  // Declared last so that it is destroyed first, while the servers and the state its tasks use
  // still exist.
  Runtime runtime_;
};

TEST_F(InstallUpdateTest, InstallsVerifiedReleaseAndRestartsThePathReadBefore) {
  publish(record_);
  ASSERT_TRUE(install().has_value());
  // A single request, for the channel asked for.
  EXPECT_EQ(releases_.requests(), std::vector<std::string>{"stable"});
  EXPECT_EQ(file_text(folder_.executable), kNewRelease);
  EXPECT_EQ(file_text(backup_executable_path(folder_.executable)), folder_.old_release);
  EXPECT_FALSE(fs::exists(staged_update_path(folder_.executable)));
  EXPECT_EQ(restarts_, std::vector<fs::path>{folder_.executable});
  const auto package_requests = origin_.requests_for(std::string(kPackagePath));
  ASSERT_EQ(package_requests.size(), 1u);
  // The download origin is not the API, so neither the launcher's version nor a token should
  // travel with this request.
  for (const auto& [name, value] : package_requests[0].headers) {
    EXPECT_NE(name, "x-varn-launcher-version") << "the package GET adds no header of its own";
    EXPECT_NE(name, "Authorization");
  }
}

// Declared ahead because the case's arrange function takes it, while the class in turn takes the
// case as its parameter.
class InstallUpdateRefusals;

struct InstallRefusal {
  std::string name;
  // Runs on the finished fixture just before the installation, and also decides whether a record
  // is published at all.
  std::function<void(InstallUpdateRefusals&)> arrange;
  std::string code;
  std::string message;
  bool recoverable = false;
  // The channel asked for, not the one the record is published under.
  std::string channel = "stable";
};

void PrintTo(const InstallRefusal& value, std::ostream* out) { *out << value.name; }

// Opens the fixture's protected members to the lambdas of the table, which are not members of it.
// WithParamInterface adds the parameter to a fixture that already derives from Test.
class InstallUpdateRefusals : public InstallUpdateTest, public ::testing::WithParamInterface<InstallRefusal> {
 public:
  Json& record() { return record_; }
  void publish_record() { publish(record_); }
  DownloadOrigin& origin() { return origin_; }
  testkit::FakeReleaseEndpoint& releases() { return releases_; }
  TestSigningKey& key() { return key_; }
  OperationState& ops() { return ops_; }
  // Uses the path that the record's url already names, so this content is served in place of the
  // constructor's.
  void add_package(std::string content) { origin_.add_file(std::string(kPackagePath), std::move(content)); }
  // Takes effect because install_on loads the policy from this JSON at each call.
  void floor(const std::string& channel, std::uint64_t sequence) { policy_json_["minimum_sequence"][channel] = sequence; }
};

TEST_P(InstallUpdateRefusals, LeaveTheOldReleaseInPlace) {
  GetParam().arrange(*this);
  // Chosen by name: whoever renames that case has to change this line as well.
  const bool needs_executable = GetParam().name != "NoExecutablePath";
  expect_refused(install(GetParam().channel, needs_executable), GetParam().code, GetParam().message,
                 GetParam().recoverable);
}

const std::string kNotAvailable = "Новой версии нет.";
const std::string kHashText = "Загруженный update package не совпадает с signed metadata.";
const InstallRefusal kInstallRefusals[] = {
    {"ChannelCapitalised",
     [](InstallUpdateRefusals& t) { t.publish_record(); }, "CHANNEL_INVALID", "Неизвестный канал обновлений.", false,
     "Beta"},
    {"NoReleaseFor404", [](InstallUpdateRefusals&) {}, "UPDATE_NOT_AVAILABLE", kNotAvailable},
    {"NotNewer",
     [](InstallUpdateRefusals& t) {
       // Equal to the current version, and equal is not newer.
       t.record()["version"] = "0.1.1";
       t.publish_record();
     },
     "UPDATE_NOT_AVAILABLE", kNotAvailable},
    {"BelowTheChannelsFloor",
     [](InstallUpdateRefusals& t) {
       // 5 is below 6, so the verification answers UPDATE_POLICY_REJECTED, which the command
       // reports as no new version.
       t.floor("stable", 6);  // the record is sequence 5
       t.publish_record();
     },
     "UPDATE_NOT_AVAILABLE", kNotAvailable},
    {"UnknownKey",
     [](InstallUpdateRefusals& t) {
       // Signed, but with a key that the policy does not hold. This code is passed on as it is,
       // unlike the rejections above.
       const auto other = TestSigningKey::from_seed("other-key", testkit::Ed25519Seed{9});
       t.releases().set_release("stable", testkit::signed_update_release(other, t.record()));
     },
     "UPDATE_KEY_UNKNOWN", "Update signing key не настроен владельцем."},
    {"OtherChannel",
     [](InstallUpdateRefusals& t) {
       // Still served under stable, so the verification passes and the comparison after it
       // refuses. The code survives because it is raised after the point where rejections become
       // "no new version".
       t.record()["channel"] = "beta";
       t.publish_record();
     },
     "UPDATE_POLICY_REJECTED", "Обновление выпущено для другого канала."},
    {"PackageRedirect",
     [](InstallUpdateRefusals& t) {
       t.publish_record();
       // 302 lies outside 200 to 299 and counts as a failed download, which may be tried again.
       t.origin().script(std::string(kPackagePath), {OriginStep(OriginStep::Kind::status, 302)});
     },
     "UPDATE_DOWNLOAD_FAILED", "Не удалось загрузить обновление.", true},
    {"DeclaredLengthOneOff",
     [](InstallUpdateRefusals& t) {
       // The origin declares the real length, one less than the record's, so the refusal comes
       // before any of the body is read.
       t.record()["size"] = kNewRelease.size() + 1;
       t.publish_record();
     },
     "UPDATE_HASH_INVALID", "Размер обновления не совпадает с подписанным описанием."},
    {"UndeclaredOneByteTooMany",
     [](InstallUpdateRefusals& t) {
       t.publish_record();
       // With no declared length there is nothing to compare beforehand; append() refuses the
       // piece that goes past the signed size.
       t.origin().script(std::string(kPackagePath), {OriginStep(OriginStep::Kind::extra_bytes, 0, {}, 1)});
     },
     "UPDATE_HASH_INVALID", "Обновление больше подписанного размера."},
    {"UndeclaredOneByteTooFew",
     [](InstallUpdateRefusals& t) {
       t.record()["size"] = kNewRelease.size() + 1;
       t.publish_record();
       // Each piece fits and the body ends normally one byte short, so check_update_package is the
       // one to refuse it.
       t.origin().script(std::string(kPackagePath), {OriginStep(OriginStep::Kind::undeclared)});
     },
     "UPDATE_HASH_INVALID", kHashText},
    {"WrongDigest",
     [](InstallUpdateRefusals& t) {
       std::string tampered(kNewRelease);
       // The first byte turns from # to %, the length stays, and the digest is all that differs.
       tampered[0] = '%';
       t.add_package(tampered);
       t.publish_record();
     },
     "UPDATE_HASH_INVALID", kHashText},
    {"BrokenBody",
     [](InstallUpdateRefusals& t) {
       t.publish_record();
       // The body breaks off, which read_some reports as a transport error: recoverable, and no
       // digest is compared.
       t.origin().script(std::string(kPackagePath), {OriginStep(OriginStep::Kind::truncate, 0, {}, 3)});
     },
     "NETWORK_ERROR", "Не удалось выполнить запрос с проверкой TLS.", true},
    {"NoExecutablePath", [](InstallUpdateRefusals& t) { t.publish_record(); }, "UPDATE_INSTALL_DENIED",
     "Не удалось определить путь лаунчера."},
    {"GameRunning",
     [](InstallUpdateRefusals& t) {
       t.publish_record();
       // The one state the command tests for, before it takes the guard or sends a request.
       update_operation(t.ops(), [](OperationSnapshot& snapshot) { snapshot.state = "running"; });
     },
     "GAME_RUNNING", "Закройте игру перед обновлением лаунчера."},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallUpdateRefusals, ::testing::ValuesIn(kInstallRefusals),
                         [](const ::testing::TestParamInfo<InstallRefusal>& case_info) { return case_info.param.name; });

// Only a running game blocks. A build check or download, a launch on its way or an operation
// that ended badly goes on beside the installation: the restart ends it, and its staging files
// are resumed at the next start. The flag is the other operation's alone: neither refused on,
// nor released, nor taken.
TEST_F(InstallUpdateTest, OnlyARunningGameBlocksAndTheOperationFlagIsNeverTouched) {
  publish(record_);
  for (const char* state : {"checking", "downloading", "preparing", "starting", "failed", "cancelled"}) {
    SCOPED_TRACE(state);
    // Takes the flag as a build or a launch would; it is released at the end of the round so that
    // the next one can take it again.
    ASSERT_TRUE(begin_operation(ops_).has_value());
    set_operation_state(ops_, state, "…");
    // From the second round on the folder already holds the new release, so a freshly recorded
    // restart is what shows that the installation ran again.
    restarts_.clear();
    const Status installed = install();
    ASSERT_TRUE(installed.has_value()) << installed.error().code;
    EXPECT_EQ(file_text(folder_.executable), kNewRelease);
    EXPECT_EQ(restarts_, std::vector<fs::path>{folder_.executable});
    EXPECT_TRUE(ops_.operation_active.load()) << "the other operation still holds its flag";
    EXPECT_EQ(operation_snapshot(ops_).state, state) << "no state is published";
    release_operation(ops_);
  }

  // While an installation runs, an operation can begin: the flag was never taken.
  origin_.script(std::string(kPackagePath), {OriginStep(OriginStep::Kind::trickle, 0, {}, 8,
                                                        std::chrono::milliseconds(300))});
  // install() blocks its caller, so it gets a thread of its own, and the slowed download keeps it
  // busy while this thread begins an operation.
  auto future = std::async(std::launch::async, [this] { return install(); });
  ASSERT_TRUE(package_requested());
  EXPECT_TRUE(begin_operation(ops_).has_value());
  ASSERT_TRUE(future.get().has_value());
  EXPECT_TRUE(ops_.operation_active.load()) << "the installation left the operation's flag alone";
  release_operation(ops_);
}

TEST_F(InstallUpdateTest, TheChannelsFloorIsTheOneOfTheChannelAskedFor) {
  // A floor at the record's sequence passes; a floor on the other channel does not apply.
  policy_json_["minimum_sequence"] = Json{{"stable", 5}, {"beta", 9}};
  publish(record_);
  // Looked up under stable, the floor is 5 and sequence 5 is not below it; the 9 of beta would
  // have refused the record.
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(file_text(folder_.executable), kNewRelease);
}

// A launcher installed where its user may not write (a system folder): the installation fails
// at the staging file with the installer message and leaves the folder as it was. Root writes
// anywhere, so the command runs on a thread that dropped to an ordinary user.
TEST_F(InstallUpdateTest, AFolderTheUserCannotWriteIsRefusedAndLeftAsItWas) {
  publish(record_);
  // The folder can still be listed and entered, but no name in it can be created or removed.
  fs::permissions(folder_.dir.path(), fs::perms(0555));
  const std::string seen = testkit::run_unprivileged([&] {
    // If the user can write after all, the text says so, and the comparison below fails with the
    // real cause.
    if (::access(folder_.dir.path().c_str(), W_OK) == 0) return std::string("<the folder is writable>");
    Runtime runtime;  // its threads start here, as the ordinary user; the fixture's run as root
    const Status result = install_on(runtime);
    if (result) return std::string("<installed>");
    return result.error().code + "|" + result.error().message + "|" + (restarts_.empty() ? "" : "restarted");
  });
  // Writable again before the checks, so the temporary folder can be removed whatever they find.
  fs::permissions(folder_.dir.path(), fs::perms(0755));
  EXPECT_EQ(seen, "UPDATE_INSTALL_DENIED|" + std::string(kInstallerText) + "|");
  EXPECT_EQ(origin_.requests_for(std::string(kPackagePath)).size(), 1u) << "it failed at the file, after the download";
  std::vector<std::string> entries;
  // Listing the folder catches a stray file under any name, where only_old_release() looks at the
  // two known ones.
  for (const auto& entry : fs::directory_iterator(folder_.dir.path())) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"varnolet"}) << "no staged file, no backup";
  EXPECT_EQ(file_text(folder_.executable), folder_.old_release);
}

TEST_F(InstallUpdateTest, SecondInstallationIsRefusedAtOnce) {
  publish(record_);
  // The stalled body holds the first installation in its download, with the guard taken, until the
  // origin is stopped.
  origin_.script(std::string(kPackagePath), {OriginStep(OriginStep::Kind::stall, 0, {}, 4)});
  auto first = std::async(std::launch::async, [this] { return install(); });
  ASSERT_TRUE(package_requested());
  // Shares in_progress_ with the first call: exchange(true) finds it already set, and the command
  // returns before its release request.
  auto second = install();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "UPDATE_IN_PROGRESS");
  EXPECT_EQ(second.error().message, "Обновление уже устанавливается.");
  EXPECT_EQ(releases_.requests().size(), 1u) << "the second made no request";
  // Ends the stalled transfer, so the first installation fails now instead of waiting for a time
  // limit.
  origin_.stop();
  auto ended = first.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(folder_.only_old_release());
  // The refused call returned before it had a FlagRelease, so the guard stayed with the first
  // installation, whose end clears it.
  EXPECT_FALSE(in_progress_.load());
}

}  // namespace
}  // namespace varn
