// The demo's state folder: TLS material, the signing seed, the ports, and the policy and CA the
// demo launcher compiles in. Made once, then read back, so the launcher built against it keeps
// trusting the server across restarts.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "demo/demo_project.hpp"

namespace varn::demo {
namespace {

// Long enough that a demo folder never expires under a person using it.
constexpr long kCertificateDays = 3650;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside the target and renamed over it, owner-only: a crash never leaves half a key.
void write_private_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  const fs::path staged = path.string() + ".new";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + staged.string());
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + staged.string());
  }
  fs::rename(staged, path);
}

// Rewrites only on a change: the launcher build re-configures when these files are touched.
void write_if_changed(const fs::path& path, std::string_view text) {
  if (auto current = read_file(path); current && *current == text) return;
  write_private_file(path, text);
}

}  // namespace

testkit::TestSigningKey DemoState::signing_key() const { return testkit::TestSigningKey::from_seed("demo-key-1", signing_seed); }

Json demo_policy(const testkit::TestSigningKey& key, const std::string& api_origin, const std::string& files_origin) {
  return testkit::signed_build_policy(key, api_origin, files_origin, "demo project, local only");
}

DemoState open_demo_state(const fs::path& folder, std::uint16_t api_port, std::uint16_t files_port) {
  DemoState state;
  state.folder = fs::absolute(folder);
  fs::create_directories(state.folder);
  fs::permissions(state.folder, fs::perms::owner_all, fs::perm_options::replace);

  const fs::path tls = state.folder / "tls";
  auto ca = read_file(tls / "ca.pem");
  auto cert = read_file(tls / "server.pem");
  auto key = read_file(tls / "server-key.pem");
  if (ca && cert && key && !ca->empty() && !cert->empty() && !key->empty()) {
    state.certificates = {*ca, *cert, *key};
  } else {
    state.certificates = testkit::make_test_certificates(kCertificateDays);
    write_private_file(tls / "server-key.pem", state.certificates.key_pem);
    write_private_file(tls / "server.pem", state.certificates.cert_pem);
    write_private_file(tls / "ca.pem", state.certificates.ca_pem);
  }

  const fs::path seed_file = state.folder / "keys" / "manifest-signing.seed";
  std::optional<testkit::Ed25519Seed> seed;
  if (auto text = read_file(seed_file)) {
    seed = testkit::seed_from_hex(*text);
    if (!seed) throw std::runtime_error(seed_file.string() + " is damaged; run scripts/demo --reset");
  } else {
    seed.emplace();
    random_fill(*seed);
    write_private_file(seed_file, hex_lower(*seed) + "\n");
  }
  state.signing_seed = *seed;

  const fs::path ports_file = state.folder / "ports.json";
  if (auto text = read_file(ports_file)) {
    auto ports = parse_json_strict(*text);
    if (!ports || !ports->is_object() || !(*ports)["api"].is_number_unsigned() || !(*ports)["files"].is_number_unsigned()) {
      throw std::runtime_error(ports_file.string() + " is damaged; run scripts/demo --reset");
    }
    state.api_port = (*ports)["api"].get<std::uint16_t>();
    state.files_port = (*ports)["files"].get<std::uint16_t>();
  } else {
    state.api_port = api_port;
    state.files_port = files_port;
    write_private_file(ports_file, write_json(Json{{"api", api_port}, {"files", files_port}}) + "\n");
  }

  const std::string api_origin = "https://127.0.0.1:" + std::to_string(state.api_port);
  const std::string files_origin = "https://127.0.0.1:" + std::to_string(state.files_port);
  write_if_changed(state.policy_file(), write_json(demo_policy(state.signing_key(), api_origin, files_origin)) + "\n");
  fs::create_directories(state.launcher_data_home());
  fs::permissions(state.launcher_data_home(), fs::perms::owner_all, fs::perm_options::replace);
  return state;
}

}  // namespace varn::demo
