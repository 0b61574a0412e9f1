// The demo project's catalogue, signed build, join sessions, and the server that puts them
// together on loopback.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/uuid.hpp"
#include "demo/demo_project.hpp"

namespace varn::demo {
namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the whole file into memory. A file that cannot be opened throws, so a missing jar stops
// the build from being made.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Makes the text one literal word for a POSIX shell. Inside single quotes only the quote itself is
// special, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The major number of a Java version text, as the launcher's probe reads it.
std::uint32_t java_major_of(const std::string& version) {
  std::string piece;
  // The older scheme puts the major number second: "1.N.0" gives N. Without a second dot the find
  // returns npos, the length becomes huge and substr takes the rest, so "1.N" gives N as well.
  if (version.starts_with("1.")) {
    piece = version.substr(2, version.find('.', 2) - 2);
  } else {
    // In the newer scheme the major number comes first: "N.0.1", "N-ea" and a bare "N" all give N,
    // since substr with npos takes the whole text.
    piece = version.substr(0, version.find_first_of(".-+_"));
  }
  // Lets only plain digits through to stoul, which would otherwise accept a number followed by
  // other text.
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("the JVM reports an unreadable version: " + version);
  }
  return static_cast<std::uint32_t>(std::stoul(piece));
}

// Formats in UTC with a fixed width, so the first 10 characters are always the date; the news
// relies on that.
std::string rfc3339(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string random_ticket() {
  std::array<std::uint8_t, 48> bytes{};
  random_fill(bytes);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string ticket;
  // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so the low six bits of a byte pick one
  // without bias, as 256 divides evenly by 64. For example 200 & 63 is 8, the letter I. The
  // largest index is 63, so the terminator at 64 is not reached. 48 bytes give 48 characters, or
  // 288 random bits.
  for (std::uint8_t byte : bytes) ticket += kAlphabet[byte & 63];
  return ticket;
}

struct CatalogueEntry {
  std::string_view id;
  std::string_view slug;
  std::string_view name;
  std::string_view description;
  std::string_view mode;
  std::string_view status;
  bool maintenance;
  int players_online;
  int players_max;
  int latency_ms;
};

// One row for each state a launcher has to show: playable, under maintenance and offline. The one
// under maintenance still has the status "online"; only its maintenance flag tells it apart.
constexpr CatalogueEntry kCatalogue[] = {
    {kPlayableServerId, "survival", "Демо: Выживание", "Мир для первой игры: войдите, нажмите «Играть».", "survival",
     "online", false, 12, 100, 18},
    {kMaintenanceServerId, "creative", "Демо: Творчество", "Сервер на техническом обслуживании.", "creative", "online",
     true, 0, 60, 24},
    {kOfflineServerId, "minigames", "Демо: Мини-игры", "Сервер выключен.", "minigames", "offline", false, 0, 40, 0},
};

// Host and port are used by both the server list and the join credential, so the two agree on
// where to connect.
constexpr std::string_view kServerHost = "127.0.0.1";
constexpr std::uint16_t kServerPort = 25565;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Catalogue

std::string demo_servers_body(const std::string& build_id) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& entry : kCatalogue) {
    // Only the playable server carries a build id; the others send null. The latency depends on
    // the status, not on the maintenance flag: the server under maintenance still reports 24,
    // while the offline one sends null instead of its 0.
    items.push_back(nlohmann::ordered_json{
        {"id", entry.id},
        {"slug", entry.slug},
        {"name", entry.name},
        {"description", entry.description},
        {"host", kServerHost},
        {"port", kServerPort},
        {"mode", entry.mode},
        {"minecraft_version", "1.20.1"},
        {"build_id", entry.id == kPlayableServerId ? nlohmann::ordered_json(build_id) : nlohmann::ordered_json(nullptr)},
        {"status", entry.status},
        {"maintenance", entry.maintenance},
        {"players_online", entry.players_online},
        {"players_max", entry.players_max},
        {"latency_ms", entry.status == "online" ? nlohmann::ordered_json(entry.latency_ms) : nlohmann::ordered_json(nullptr)},
        {"image_url", nullptr},
    });
  }
  return nlohmann::ordered_json{{"items", items}}.dump();
}

void register_demo_catalogue(testkit::FakeProjectApi& api, const std::string& build_id,
                             std::shared_ptr<DemoSlowReads> slow, bool null_rows) {
  api.set_servers_body(demo_servers_body(build_id));
  // Worked out once at registration, so the news keeps the day the demo was started on.
  const std::string today = rfc3339(now_seconds()).substr(0, 10);
  nlohmann::ordered_json news = {
      {"items",
       nlohmann::ordered_json::array(
           {{{"id", "news-1"},
             {"title", "Добро пожаловать в демо Varnolet"},
             {"summary", "Локальный демо-проект: войдите как demo и сыграйте на «Демо: Выживание»."},
             {"body", "Всё работает на этом компьютере: сервер проекта, подписанная сборка и демо-игра. "
                      "Ничего не уходит в сеть."},
             {"published_at", today + "T09:00:00Z"},
             {"pinned", true}},
            {{"id", "news-2"},
             {"title", "Творчество на обслуживании"},
             {"summary", "Сервер «Демо: Творчество» закрыт на техническое обслуживание."},
             {"body", nullptr},
             {"published_at", today + "T08:00:00Z"},
             {"pinned", false}},
            {{"id", "news-3"},
             {"title", "Подписанная сборка"},
             {"summary", "Лаунчер проверяет подпись manifest и SHA-256 каждого файла перед запуском."},
             {"body", nullptr},
             {"published_at", today + "T07:00:00Z"},
             {"pinned", false}}})}};
  if (null_rows) {
    auto& items = news["items"];
    // Inserting at the second place and then at the front gives null, news-1, null, news-2,
    // news-3.
    items.insert(items.begin() + 1, nullptr);
    items.insert(items.begin(), nullptr);
  }
  auto answer = testkit::FakeHttpsServer::respond(200, news.dump());
  // The route shares ownership of slow, so the queue of delays lives as long as the route does. A
  // null slow means that no request is held back.
  api.route("GET", "/api/v1/news", [slow, answer, &server = api.server()](const httplib::Request& request,
                                                                         httplib::Response& response) {
    std::chrono::milliseconds delay{0};
    if (slow) {
      // Each request uses up one delay from the front of the queue; once it is empty the answers
      // come at once. The lock ends with this block, so a delayed answer does not hold up others
      // that need the mutex.
      std::lock_guard lock(slow->mutex);
      if (!slow->news_delays.empty()) {
        delay = slow->news_delays.front();
        slow->news_delays.pop_front();
      }
    }
    if (delay.count() > 0) return server.delayed(delay, answer)(request, response);
    answer(request, response);
  });
  const nlohmann::ordered_json config = {{"store_enabled", true}, {"minimum_launcher_version", "0.1.1"}};
  api.route("GET", "/api/v1/config", testkit::FakeHttpsServer::respond(200, config.dump()));
}

// ---------------------------------------------------------------------------------------------
// Build

std::string java_version_of(const fs::path& jvm) {
  // Close-on-exec keeps the pipe's own descriptors out of the JVM. The copies that dup2 makes on 1
  // and 2 do not inherit that flag, so the JVM's output still reaches the pipe.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // The child catches both output streams, because java prints its version to standard error. If
  // exec fails, it leaves with 127 through _exit, without running the parent's exit handlers or
  // flushing its buffers a second time, and the status test below turns that into an exception.
  if (child == 0) {
    ::dup2(pipe_ends[1], 1);
    ::dup2(pipe_ends[1], 2);
    ::execl(jvm.c_str(), jvm.c_str(), "-version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  ssize_t got = 0;
  // The end of the output is seen only because the parent has closed its own write end above; with
  // that still open, read would block after the child is gone. The size test bounds what a chatty
  // program can make this collect.
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0 && output.size() < 65536) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A JVM ended by a signal is refused just like one that returns an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(jvm.string() + " -version failed");
  // The version is the first text in double quotes: a line such as version "X" gives X. If the
  // closing quote is missing, everything after the opening one is taken.
  const auto open = output.find('"');
  if (open == std::string::npos) throw std::runtime_error(jvm.string() + " -version printed no version");
  const auto close = output.find('"', open + 1);
  return output.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// Makes the build so that an unchanged demo keeps its sequence and its payload from one start to
// the next, and a changed one moves up by one. The state's build folder holds the last payload
// with its numbers for that comparison. Throws when the JVM does not answer, when a jar cannot be
// read or when the record is damaged.
DemoBuild make_demo_build(const DemoState& state, const DemoGameFiles& game, const std::string& files_origin) {
  const std::string java_version = java_version_of(game.jvm);
  const fs::path record_file = state.build_folder() / "manifest.json";
  std::uint64_t sequence = 1;
  std::uint64_t generated_at = static_cast<std::uint64_t>(now_seconds() - 60);
  std::optional<std::string> stored_payload;
  // On the first start there is no record: the sequence stays 1, and stored_payload stays empty,
  // which later makes the record be written.
  if (std::ifstream in(record_file, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    auto record = parse_json_strict(text.str());
    // A missing key reads as null here and so fails its type test. The unsigned test also turns
    // away negative and fractional numbers.
    if (!record || !record->is_object() || !(*record)["sequence"].is_number_unsigned() ||
        !(*record)["generated_at"].is_number_unsigned() || !(*record)["payload"].is_string()) {
      throw std::runtime_error(record_file.string() + " is damaged; run scripts/demo --reset");
    }
    sequence = (*record)["sequence"].get<std::uint64_t>();
    generated_at = (*record)["generated_at"].get<std::uint64_t>();
    stored_payload = (*record)["payload"].get<std::string>();
  }

  // Everything but the sequence and the time is the same in both calls, so two payloads made with
  // equal numbers differ only if the content does.
  auto assemble = [&](std::uint64_t with_sequence, std::uint64_t with_time) {
    testkit::BuildBuilderOptions options;
    options.origin = files_origin;
    options.build_id = std::string(kDemoBuildId);
    options.release_channel = "stable";
    options.sequence = with_sequence;
    options.generated_at = with_time;
    testkit::BuildBuilder builder(options);
    // Takes out whatever the builder starts with. The loop walks a copy, since removing files from
    // the list being walked would break the iteration.
    for (const auto& file : std::vector<testkit::BuildFile>(builder.files())) builder.remove_file(file.path);

    // The build's java is a small script that runs the local JVM. With exec the JVM takes over the
    // script's process, so signals and the exit status are its own, and "$@" passes the arguments
    // on unsplit.
    builder.add_file("java/bin/java", "java",
                     bytes_of("#!/bin/sh\n# The demo build's pinned Java: this machine's JVM.\nexec " +
                              shell_quoted(game.jvm.string()) + " \"$@\"\n"));
    builder.add_file("libraries/varnolet-demo-game.jar", "client", file_bytes(game.game_jar));
    builder.add_file("mods/varn-join-proof.jar", "mod", file_bytes(game.join_proof_jar));
    builder.add_file("natives/README.txt", "native", bytes_of("The demo game needs no native libraries.\n"));
    builder.add_file("assets/indexes/demo.json", "asset", bytes_of("{\"objects\":{}}\n"));
    // The world the player watches arrive: generated from the builder's seed, so every start
    // serves the same bytes under the same signed hash.
    builder.add_file(std::string(kDemoWorldPath), "asset", kDemoWorldBytes);
    builder.add_file("config/demo-game.properties", "config", bytes_of("greeting=Привет из демо-сборки\n"));

    Json& manifest = builder.manifest();
    manifest["version"] = "1.20.1-demo";
    manifest["loader"] = "vanilla";
    // Taken from the same version text as the entry below, so the two cannot disagree. A version
    // that cannot be read throws here.
    manifest["java_major"] = java_major_of(java_version);
    manifest["java"] = Json{{"executable_path", "java/bin/java"}, {"version", java_version}};
    // The paths here must match those given to add_file above. The ${...} names are plain text to
    // this code and go into the manifest as they stand.
    builder.launch() = Json{{"main_class", "net.varnolet.demo.DemoGame"},
                            {"classpath", Json::array({"libraries/varnolet-demo-game.jar"})},
                            {"natives_directory", "natives"},
                            {"assets_directory", "assets"},
                            {"asset_index", "demo"},
                            {"jvm_arguments", Json::array({"-Dvarnolet.join.ack=" + std::to_string(kDemoJoinAck),
                                                           "-Dvarnolet.demo.version=${version_name}"})},
                            {"game_arguments", Json::array({"--username", "${auth_player_name}", "--uuid", "${auth_uuid}"})},
                            {"auto_connect_mode", "legacy"},
                            {"join_proof_mod_path", "mods/varn-join-proof.jar"}};
    return builder;
  };

  testkit::BuildBuilder builder = assemble(sequence, generated_at);
  // The first build reuses the recorded sequence and time, so any difference comes from the
  // content. With a record at 4, an unchanged demo stays at 4, while another jar gives a second
  // build with 5 and a fresh time.
  if (stored_payload && *stored_payload != builder.payload()) {
    builder = assemble(sequence + 1, static_cast<std::uint64_t>(now_seconds() - 60));
  }
  const std::string payload = builder.payload();
  // Written on the first start and after a change; an unchanged build leaves the file alone. The
  // numbers come from the builder, which may be the second one.
  if (!stored_payload || *stored_payload != payload) {
    fs::create_directories(state.build_folder());
    const Json record{{"sequence", builder.options().sequence},
                      {"generated_at", builder.options().generated_at},
                      {"payload", payload}};
    std::ofstream(record_file, std::ios::binary | std::ios::trunc) << write_json(record) << "\n";
  }

  DemoBuild build;
  build.build_id = builder.options().build_id;
  build.envelope = builder.envelope(state.signing_key());
  // The hash covers the payload, not the signed envelope around it; join sessions compare the
  // launcher's manifest_sha256 with this value.
  build.payload_sha256 = hex_lower(sha256(payload));
  build.sequence = builder.options().sequence;
  build.files = builder.files();
  // Kept parallel to files: register_demo_build pairs the two lists by index.
  for (const auto& file : build.files) build.urls.push_back(builder.url_for(file.path));
  return build;
}

void register_demo_build(testkit::FakeProjectApi& api, testkit::DownloadOrigin& files, const DemoBuild& build,
                         const DemoDownloadPace& pace) {
  for (std::size_t i = 0; i < build.files.size(); ++i) {
    const std::string& url = build.urls[i];
    const std::string path = url.substr(url.find('/', url.find("://") + 3));
    files.add_file(path, std::string(build.files[i].content.begin(), build.files[i].content.end()));
    // Loopback would finish before anyone saw the progress: the world arrives at a pace a
    // person can watch, with speed and time left, on each of its first downloads.
    if (build.files[i].path == kDemoWorldPath && pace.piece_bytes > 0) {
      files.script(path, std::vector<testkit::OriginStep>(
                             pace.paced_requests, testkit::OriginStep(testkit::OriginStep::Kind::trickle, 0, {},
                                                                      pace.piece_bytes, pace.pause)));
    }
  }
  api.route("GET", "/api/v1/builds/" + build.build_id + "/manifest",
            testkit::FakeHttpsServer::respond(200, build.envelope));
}

// ---------------------------------------------------------------------------------------------
// Join sessions

void register_demo_join_sessions(testkit::FakeProjectApi& api, DemoAccounts& accounts, const DemoBuild& build) {
  // The build id and the hash are copied into the route, while accounts is held by reference and
  // must outlive it.
  api.route("POST", "/api/v1/join-sessions",
            [&accounts, build_id = build.build_id, manifest_sha256 = build.payload_sha256](
                const httplib::Request& request, httplib::Response& response) {
              auto user = accounts.bearer_user(request);
              if (!user) return testkit::FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
              const Json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
              if (!body.is_object() || body.value("server_id", "") != kPlayableServerId) {
                return testkit::FakeProjectApi::error_reply(response, 409, "SERVER_UNAVAILABLE");
              }
              // The build id is the same constant for each demo build, so after a change it is the
              // hash that tells an older manifest from the current one.
              if (body.value("build_id", "") != build_id || body.value("manifest_sha256", "") != manifest_sha256) {
                return testkit::FakeProjectApi::error_reply(response, 409, "BUILD_OUTDATED");
              }
              // Each request gets a new ticket and a new session id, good for 60 seconds by the
              // expiry sent along. The route itself keeps no record of them.
              const nlohmann::ordered_json credential = {
                  {"ticket", random_ticket()},
                  {"launch_session_id", random_uuid_v4().to_string()},
                  {"expires_at", rfc3339(now_seconds() + 60)},
                  {"server", {{"id", kPlayableServerId}, {"host", kServerHost}, {"port", kServerPort}}},
                  {"minecraft_uuid", user->minecraft_uuid},
                  {"username", user->username}};
              response.status = 200;
              response.set_content(credential.dump(), "application/json");
            });
}

// ---------------------------------------------------------------------------------------------
// Crash reports

void register_demo_crash_reports(testkit::FakeProjectApi& api, DemoAccounts& accounts, DemoCrashReports& reports) {
  api.route("POST", "/api/v1/crash-reports", [&accounts, &reports](const httplib::Request& request, httplib::Response& response) {
    auto user = accounts.bearer_user(request);
    if (!user) return testkit::FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
    const Json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("consent", false) || !body["report_id"].is_string() ||
        !parse_uuid(body["report_id"].get<std::string>())) {
      return testkit::FakeProjectApi::error_reply(response, 422, "VALIDATION_FAILED");
    }
    const std::string id = body["report_id"].get<std::string>();
    {
      std::lock_guard lock(reports.mutex);
      // The report text stays with the upload; the list keeps what a player sees of it.
      reports.items.push_back(nlohmann::ordered_json{{"id", id},
                                                     {"username", user->username},
                                                     {"build_id", body.value("build_id", "")},
                                                     {"exit_code", body.contains("exit_code") ? body["exit_code"] : Json()},
                                                     {"created_at", rfc3339(now_seconds())}});
      // The limit covers all players together: the 51st report pushes out the oldest one, whoever
      // sent it.
      if (reports.items.size() > 50) reports.items.erase(reports.items.begin());
      // Only the id and the player: what a person running the demo may see arrive.
      std::cout << "crash report " << id << " received from " << user->username << std::endl;
    }
    response.status = 201;
    response.set_content(nlohmann::ordered_json{{"id", id}, {"status", "received"}}.dump(), "application/json");
  });
  api.route("GET", "/api/v1/crash-reports", [&accounts, &reports](const httplib::Request& request, httplib::Response& response) {
    auto user = accounts.bearer_user(request);
    if (!user) return testkit::FakeProjectApi::error_reply(response, 401, "UNAUTHENTICATED");
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    {
      std::lock_guard lock(reports.mutex);
      for (const auto& item : reports.items) {
        // Players see only their own reports, in the order they arrived.
        if (item["username"] == user->username) items.push_back(item);
      }
    }
    response.status = 200;
    response.set_content(nlohmann::ordered_json{{"items", items}}.dump(), "application/json");
  });
}

// ---------------------------------------------------------------------------------------------
// Server

DemoServer::DemoServer(const DemoState& state, const DemoServerOptions& options)
    : state_(state),
      api_(state.certificates, options.ephemeral_ports ? 0 : state.api_port),
      files_(state.certificates, options.ephemeral_ports ? 0 : state.files_port),
      accounts_(state.accounts_file()) {
  api_.server().keep_journal(false);
  files_.server().keep_journal(false);
  // The origin of the file server goes into the build's URLs, so files_ must already have its
  // port, which matters when the system picks one. The catalogue, the manifest route and the join
  // sessions below all need the finished build.
  build_ = make_demo_build(state, options.game, files_.origin());
  register_demo_accounts(api_, accounts_);
  register_demo_catalogue(api_, build_.build_id, slow_reads_, options.null_rows);
  register_demo_build(api_, files_, build_, options.pace);
  register_demo_join_sessions(api_, accounts_, build_);
  register_demo_crash_reports(api_, accounts_, crash_reports_);
  // Hands the community the realtime stream and the api by pointer, which is why stop() ends the
  // community before it touches either of them.
  register_demo_community(api_, accounts_, community_, options.null_rows);
}

DemoServer::~DemoServer() { stop(); }

void DemoServer::drop_realtime() { api_.realtime().drop(); }

// The order matters. The community goes first, so its worker is joined and can push nothing more
// into the stream; then the streams are closed, and only then the servers stop. The destructor
// calls this as well, and the community's own stop() accepts the repeat.
void DemoServer::stop() {
  community_.stop();
  // A launcher still listening on the realtime stream holds a serving thread that the server's
  // stop would wait for without end: new streams are refused and the open one is cut first.
  testkit::FakeSseStream& realtime = api_.realtime();
  // Refusing comes before dropping, or a launcher that reconnects at once could open a new stream
  // in between.
  realtime.refuse(503, "UNAVAILABLE");
  realtime.drop();
  // Gives the serving threads up to ten seconds to let go of their streams; the shutdown goes on
  // afterwards either way.
  realtime.wait_until_none_open(std::chrono::seconds(10));
  api_.server().stop();
  files_.stop();
}

// Built afresh on each call from the signing key and the two origins of this server, so the text
// belongs to this running instance.
std::string DemoServer::policy_text() const {
  return write_json(demo_policy(state_.signing_key(), api_origin(), files_origin()));
}

}  // namespace varn::demo
