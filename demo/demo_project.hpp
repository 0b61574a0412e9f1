#pragma once
// The demo project: a standalone stand-in for the project's backend, built from the test kit's
// loopback servers, that a person can play against. Accounts, the server catalogue, news, one
// signed build whose game is a small Java program, and join sessions. Everything it must keep
// between runs (TLS material, the signing key, the build, accounts and sessions) lives under one
// state folder. Never linked into the launcher.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/download_origin.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/test_ca.hpp"

namespace varn::demo {

namespace fs = std::filesystem;

// The one account the README names.
inline constexpr std::string_view kDemoUsername = "demo";
inline constexpr std::string_view kDemoPassword = "varnolet-demo";
inline constexpr std::string_view kDemoEmail = "demo@varnolet.test";

// The servers of the catalogue: one to play on, one in maintenance, one offline.
inline constexpr std::string_view kPlayableServerId = "3b1f7c2a-9d4e-4f61-8a2b-5c6d7e8f9a01";
inline constexpr std::string_view kMaintenanceServerId = "3b1f7c2a-9d4e-4f61-8a2b-5c6d7e8f9a02";
inline constexpr std::string_view kOfflineServerId = "3b1f7c2a-9d4e-4f61-8a2b-5c6d7e8f9a03";
inline constexpr std::string_view kDemoBuildId = "6a0c5e1d-7b3f-4e2a-9c8d-1f2e3d4c5b60";
// The build's one large file, so the download can be watched.
inline constexpr std::string_view kDemoWorldPath = "assets/objects/demo-world.bin";
inline constexpr std::size_t kDemoWorldBytes = 16 * 1024 * 1024;

// The byte the game answers after reading the join frame; it must equal the launcher's join
// transport acknowledgement. The game reads it from the signed JVM arguments.
inline constexpr std::uint8_t kDemoJoinAck = 0x06;

// Ports the demo launcher's compiled-in policy names.
inline constexpr std::uint16_t kDefaultApiPort = 47810;
inline constexpr std::uint16_t kDefaultFilesPort = 47811;

// What a state folder holds, made on first use and read back afterwards.
struct DemoState {
  fs::path folder;
  testkit::TestCertificates certificates;
  testkit::Ed25519Seed signing_seed{};
  std::uint16_t api_port = kDefaultApiPort;
  std::uint16_t files_port = kDefaultFilesPort;

  testkit::TestSigningKey signing_key() const;
  fs::path accounts_file() const { return folder / "server" / "accounts.json"; }
  fs::path build_folder() const { return folder / "server" / "build"; }
  fs::path launcher_data_home() const { return folder / "launcher-data"; }
  fs::path policy_file() const { return folder / "policy.json"; }
  fs::path ca_file() const { return folder / "tls" / "ca.pem"; }
};

// Opens the state folder, creating what is missing: the TLS CA and server certificate, the
// manifest signing seed, the ports, and the launcher policy and CA the demo launcher compiles
// in. Ports given here apply only to a new folder. Throws std::runtime_error on a fault.
DemoState open_demo_state(const fs::path& folder, std::uint16_t api_port = kDefaultApiPort,
                          std::uint16_t files_port = kDefaultFilesPort);

// The launcher policy for a demo project whose API and download origin are these.
Json demo_policy(const testkit::TestSigningKey& key, const std::string& api_origin, const std::string& files_origin);

// ---------------------------------------------------------------------------------------------
// Accounts: sign-in, registration, refresh with rotation, sign-out, password and code routes.

struct DemoUser {
  std::string id;
  std::string username;
  std::string email;
  std::string password_hash;  // Argon2id, libsodium's string form
  std::string minecraft_uuid;
  std::int64_t balance = 0;
};

struct DemoSession {
  std::string username;
  std::string session_id;
  std::string refresh_sha256;   // the live refresh token's digest
  std::int64_t expires_at = 0;  // Unix seconds of the access token's end
};

class DemoAccounts {
 public:
  // `file` keeps accounts and sessions across restarts; empty keeps them in memory only.
  explicit DemoAccounts(fs::path file = {});

  // The User record the project API returns for an account.
  static nlohmann::ordered_json user_json(const DemoUser& user);
  // The account behind "Authorization: Bearer <access token>", when the token is live.
  std::optional<DemoUser> bearer_user(const httplib::Request& request);

  // The HTTP side, as the routes call it: status and reply body.
  struct Reply {
    int status = 200;
    std::string body = "{}";
  };
  Reply login(const Json& body);
  Reply register_account(const Json& body);
  Reply refresh(const Json& body);
  Reply logout(const httplib::Request& request);
  Reply change_password(const httplib::Request& request, const Json& body);
  // Ends every session of the account, as revoking the device they were opened on does.
  void end_sessions(const std::string& username);

  std::int64_t access_lifetime_seconds = 3600;

 private:
  Reply open_session(const DemoUser& user);
  Reply auth_reply(const DemoUser& user, const std::string& access, const std::string& refresh,
                   const std::string& session_id);
  void load();
  void save();

  fs::path file_;
  std::mutex mutex_;
  std::map<std::string, DemoUser> users_;         // by user name
  std::map<std::string, DemoSession> sessions_;  // by access token
};

void register_demo_accounts(testkit::FakeProjectApi& api, DemoAccounts& accounts);

// ---------------------------------------------------------------------------------------------
// Catalogue: three servers with their states, news and the public configuration.

std::string demo_servers_body(const std::string& build_id);

// How late the next news reads are answered, one delay per read in order; later reads are
// answered at once. A test's stand-in for a project API that is slow to answer.
struct DemoSlowReads {
  std::mutex mutex;
  std::deque<std::chrono::milliseconds> news_delays;
};

void register_demo_catalogue(testkit::FakeProjectApi& api, const std::string& build_id,
                             std::shared_ptr<DemoSlowReads> slow = nullptr, bool null_rows = false);

// ---------------------------------------------------------------------------------------------
// The signed build: a pinned Java that is the machine's JVM behind an exec wrapper, the demo
// game jar on the class path, the join-proof jar, natives, an asset index and a config file.

struct DemoGameFiles {
  fs::path jvm;            // the machine's Java executable the wrapper execs
  fs::path game_jar;       // the demo game, main class net.varnolet.demo.DemoGame
  fs::path join_proof_jar; // the join-proof mod file
};

struct DemoBuild {
  std::string build_id;
  std::string envelope;         // the signed manifest envelope as the API serves it
  std::string payload_sha256;   // of the signed payload
  std::uint64_t sequence = 0;
  std::vector<testkit::BuildFile> files;
  std::vector<std::string> urls;  // of `files`, in order
};

// The version text `<jvm> -version` reports between its first two double quotes.
std::string java_version_of(const fs::path& jvm);

// Builds the demo build for the download origin `files_origin`, signed with the state's key.
// The manifest is kept in the state folder: the same inputs give the same signed build, and
// changed inputs (a rebuilt game jar, another JVM) a new one with the next sequence number, so
// the launcher's anti-rollback record never sees one sequence with two payloads.
DemoBuild make_demo_build(const DemoState& state, const DemoGameFiles& game, const std::string& files_origin);

// The pace of the world file's first downloads; 0 bytes serves it at full speed.
struct DemoDownloadPace {
  std::uint64_t piece_bytes = 64 * 1024;
  std::chrono::milliseconds pause{40};  // about 1.6 MB/s: some ten seconds for the world
  std::size_t paced_requests = 10000;
};

void register_demo_build(testkit::FakeProjectApi& api, testkit::DownloadOrigin& files, const DemoBuild& build,
                         const DemoDownloadPace& pace = {});

// ---------------------------------------------------------------------------------------------
// Join sessions: POST /api/v1/join-sessions hands the signed-in player a short-lived credential
// for the playable server and the demo build.

void register_demo_join_sessions(testkit::FakeProjectApi& api, DemoAccounts& accounts, const DemoBuild& build);

// ---------------------------------------------------------------------------------------------
// Crash reports: the consented upload is acknowledged with its id, and listed for its player.

struct DemoCrashReports {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> items;  // the newest 50
};

void register_demo_crash_reports(testkit::FakeProjectApi& api, DemoAccounts& accounts, DemoCrashReports& reports);

// ---------------------------------------------------------------------------------------------
// Community: a store with products, friends with presence, one incoming friend request, the
// account's devices (which can be revoked) and a chat partner who answers a second later on the
// realtime stream.

inline constexpr std::string_view kDemoPartnerId = "4c2b7e10-5d3a-4f8b-9e6c-1a2b3c4d5e01";
inline constexpr std::string_view kDemoPartnerName = "Alisa";
inline constexpr std::string_view kDemoRequesterId = "4c2b7e10-5d3a-4f8b-9e6c-1a2b3c4d5e04";
inline constexpr std::string_view kDemoRequesterName = "Gleb_Miner";
inline constexpr std::string_view kDemoFriendRequestId = "8a7b6c5d-4e3f-4a2b-9c1d-0e1f2a3b4c01";
// The account's two devices: this computer (the current one) and a laptop.
inline constexpr std::string_view kDemoDeviceIds[] = {"2f1e0d9c-8b7a-4c6d-9e5f-403122110001",
                                                      "2f1e0d9c-8b7a-4c6d-9e5f-403122110002"};
inline constexpr std::string_view kDemoProductIds[] = {"d3c2b1a0-9f8e-4d7c-8b6a-5f4e3d2c1b01",
                                                       "d3c2b1a0-9f8e-4d7c-8b6a-5f4e3d2c1b02",
                                                       "d3c2b1a0-9f8e-4d7c-8b6a-5f4e3d2c1b03"};

class DemoCommunity {
 public:
  DemoCommunity();
  ~DemoCommunity();
  DemoCommunity(const DemoCommunity&) = delete;
  DemoCommunity& operator=(const DemoCommunity&) = delete;

  // Ends the reply worker; replies not yet sent are dropped.
  void stop();
  // The stored message, or none when `peer_id` is not a friend. A message to the chat partner
  // queues the partner's reply.
  std::optional<nlohmann::ordered_json> send(const std::string& sender_id, const std::string& peer_id,
                                             const std::string& body);

  std::chrono::milliseconds reply_delay{1000};

  // A burst from the chat partner, for benches: `count` messages ("Burst 1/count" and on) into
  // the partner's conversation, spread evenly over `over` from now, each posted on the realtime
  // stream as a reply is. The read mark of each is recorded when it arrives.
  void post_burst(std::size_t count, std::chrono::milliseconds over);
  // What the bursts did so far: {"posted": [[id, ns], ...], "reads": [[id, ns], ...]}, the times
  // on the system clock in nanoseconds since the Unix epoch.
  nlohmann::ordered_json burst_report();

 private:
  friend void register_demo_community(testkit::FakeProjectApi& api, DemoAccounts& accounts, DemoCommunity& community,
                                      bool null_rows);
  struct Friend {
    std::string id;
    std::string username;
    std::string presence;  // "online", "playing" or "offline"
    std::string server_name;
  };
  // Revoked devices stay listed with the time of their revocation, as the project lists them.
  struct DeviceState {
    std::string revoked_at;  // empty while valid
  };
  struct PendingReply {
    std::chrono::steady_clock::time_point due;
    std::string sender_id;
    std::string body;
    bool burst = false;
  };
  void run_replies();
  void record_burst_post(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  testkit::FakeSseStream* stream_ = nullptr;
  testkit::FakeProjectApi* api_ = nullptr;
  std::vector<Friend> friends_;
  bool request_open_ = true;
  std::map<std::string, std::vector<nlohmann::ordered_json>> history_;  // by the friend's id, oldest first
  std::uint64_t last_message_id_ = 0;
  std::size_t replies_sent_ = 0;
  std::deque<PendingReply> pending_;
  std::map<std::string, std::map<std::string, DeviceState>> devices_;  // by user name, then device id
  std::vector<nlohmann::ordered_json> orders_;
  std::uint64_t orders_made_ = 0;
  // The bursts' post and read times, apart from the chat's own lock: reads arrive on the
  // server's threads while the worker posts.
  std::mutex burst_mutex_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> burst_posts_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> burst_reads_;
  std::thread worker_;
};

void register_demo_community(testkit::FakeProjectApi& api, DemoAccounts& accounts, DemoCommunity& community,
                             bool null_rows = false);

// ---------------------------------------------------------------------------------------------
// The whole demo project on loopback. The constructor is the one list of registrations.

struct DemoServerOptions {
  DemoGameFiles game;
  // The ports of the state, or ports the kernel picks (tests).
  bool ephemeral_ports = false;
  DemoDownloadPace pace;
  // A project whose lists hold rows the page cannot show: a null among the news, the store's
  // products and every player's orders (each player then also has one paid order).
  bool null_rows = false;
};

class DemoServer {
 public:
  DemoServer(const DemoState& state, const DemoServerOptions& options);
  ~DemoServer();

  std::string api_origin() const { return api_.origin(); }
  std::string files_origin() const { return files_.origin(); }
  // The launcher policy that trusts this server as it runs now.
  std::string policy_text() const;
  const DemoBuild& build() const { return build_; }
  testkit::FakeProjectApi& api() { return api_; }
  DemoCommunity& community() { return community_; }
  DemoSlowReads& slow_reads() { return *slow_reads_; }
  testkit::DownloadOrigin& files() { return files_; }

  // Cuts the open realtime stream without its last chunk; the next connection is accepted.
  void drop_realtime();
  void stop();

 private:
  const DemoState& state_;
  testkit::FakeProjectApi api_;
  testkit::DownloadOrigin files_;
  DemoAccounts accounts_;
  DemoCrashReports crash_reports_;
  DemoBuild build_;
  DemoCommunity community_;
  std::shared_ptr<DemoSlowReads> slow_reads_ = std::make_shared<DemoSlowReads>();
};

}  // namespace varn::demo
