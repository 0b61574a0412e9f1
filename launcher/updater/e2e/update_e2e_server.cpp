// The fake project API of the self-update's real-window test, and the fixture that both launcher
// builds of that test are compiled against. Test builds only.
//
//   varn_update_e2e_server fixture --out DIR --policy TEMPLATE --port N
//     Makes DIR/{ca,cert,key}.pem and DIR/release_seed.hex when they are missing (kept while
//     they exist, so a rebuild keeps its trust), then writes DIR/policy.json (TEMPLATE with the
//     API on 127.0.0.1:N, the release key trusted and the API's origin approved for the
//     launcher's own package) and DIR/update_e2e_identity.inc (that policy and the CA as bytes),
//     each only when its bytes changed, so an unchanged fixture compiles nothing again.
//
//   varn_update_e2e_server serve --fixture DIR --port N --package FILE --version V
//     Serves the fake API on 127.0.0.1:N with a signed release V on "stable" whose package is
//     FILE, until standard input ends. It prints "ready" once it listens. Lines on standard input
//     steer it, each answered with one line: "corrupt" serves the package with one byte changed
//     (same size), "good" the package itself, "count" the requests so far.

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/fake_project_api.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/update_release.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReleaseKeyId = "update-e2e-release";
constexpr const char* kPackagePath = "/launcher/varnolet-package";
constexpr long kCertificateDays = 3650;  // a build folder outlives a week

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes, bool private_file) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  if (private_file) ::chmod(temporary.c_str(), 0600);
  fs::rename(temporary, path);
}

void write_if_changed(const fs::path& path, const std::string& bytes) {
  if (fs::exists(path) && slurp(path) == bytes) return;
  write_file(path, bytes, false);
}

std::optional<testkit::Ed25519Seed> seed_from_hex(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() != 64) return std::nullopt;
  testkit::Ed25519Seed seed{};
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

testkit::TestSigningKey release_key(const fs::path& fixture) {
  auto seed = seed_from_hex(slurp(fixture / "release_seed.hex"));
  if (!seed) throw std::runtime_error("release_seed.hex is damaged; remove the fixture folder");
  return testkit::TestSigningKey::from_seed(kReleaseKeyId, *seed);
}

testkit::TestCertificates certificates(const fs::path& fixture) {
  return {slurp(fixture / "ca.pem"), slurp(fixture / "cert.pem"), slurp(fixture / "key.pem")};
}

std::string origin_for(int port) { return "https://127.0.0.1:" + std::to_string(port); }

std::string bytes_array(std::string_view name, std::string_view bytes) {
  std::string out = "inline constexpr unsigned char " + std::string(name) + "[] = {";
  char piece[16];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(piece, sizeof piece, "%s0x%02x,", i % 16 == 0 ? "\n  " : "", static_cast<unsigned char>(bytes[i]));
    out += piece;
  }
  out += "\n  0};\ninline constexpr std::size_t " + std::string(name) + "Size = " + std::to_string(bytes.size()) + ";\n";
  return out;
}

int make_fixture(const fs::path& out, const fs::path& policy_template, int port) {
  fs::create_directories(out);
  const bool complete = fs::exists(out / "ca.pem") && fs::exists(out / "cert.pem") && fs::exists(out / "key.pem") &&
                        fs::exists(out / "release_seed.hex");
  if (!complete) {
    const testkit::TestCertificates made = testkit::make_test_certificates(kCertificateDays);
    write_file(out / "ca.pem", made.ca_pem, false);
    write_file(out / "cert.pem", made.cert_pem, false);
    write_file(out / "key.pem", made.key_pem, true);
    testkit::Ed25519Seed seed{};
    random_fill(seed);
    write_file(out / "release_seed.hex", hex_lower(seed) + "\n", true);
  }
  const std::string origin = origin_for(port);
  Json base = Json::parse(slurp(policy_template));
  base["api_origin"] = origin;
  const std::string policy = write_json(testkit::update_policy(std::move(base), release_key(out), origin));
  write_if_changed(out / "policy.json", policy);
  write_if_changed(out / "update_e2e_identity.inc",
                   "// Generated by varn_update_e2e_server fixture; do not edit.\n#include <cstddef>\n\n" +
                       bytes_array("kUpdateE2ePolicy", policy) + bytes_array("kUpdateE2eCa", slurp(out / "ca.pem")));
  return 0;
}

class PackageRoute {
 public:
  explicit PackageRoute(std::string package) : good_(std::move(package)), corrupt_(good_) {
    if (!corrupt_.empty()) corrupt_[corrupt_.size() / 2] = static_cast<char>(corrupt_[corrupt_.size() / 2] ^ 0x5a);
  }
  void set_corrupt(bool corrupt) {
    std::lock_guard lock(mutex_);
    corrupt_served_ = corrupt;
  }
  void serve(httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++requests_;
    response.status = 200;
    response.set_content(corrupt_served_ ? corrupt_ : good_, "application/octet-stream");
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  const std::string& good() const { return good_; }

 private:
  std::mutex mutex_;
  std::string good_;
  std::string corrupt_;
  bool corrupt_served_ = false;
  int requests_ = 0;
};

// "release=N package=M versions=a,b agents=c,d": the release requests' launcher version headers
// and user agents, in order, so the test sees which build asked.
std::string count_line(const testkit::FakeProjectApi& api, PackageRoute& package) {
  const auto releases = api.requests_to("GET", "/api/v1/launcher/release");
  std::string versions;
  std::string agents;
  for (const auto& request : releases) {
    versions += (versions.empty() ? "" : ",") + request.header("x-varn-launcher-version").value_or("-");
    agents += (agents.empty() ? "" : ",") + request.header("user-agent").value_or("-");
  }
  return "release=" + std::to_string(releases.size()) + " package=" + std::to_string(package.requests()) +
         " versions=" + versions + " agents=" + agents;
}

int serve(const fs::path& fixture, int port, const fs::path& package_file, const std::string& version) {
  testkit::FakeProjectApi api(certificates(fixture), static_cast<std::uint16_t>(port));
  testkit::FakeReleaseEndpoint releases(api);
  PackageRoute package(slurp(package_file));
  api.route("GET", kPackagePath,
            [&package](const httplib::Request&, httplib::Response& response) { package.serve(response); });
  Json record = testkit::update_record(api.origin() + kPackagePath, package.good());
  record["version"] = version;
  releases.set_release("stable", testkit::signed_update_release(release_key(fixture), record));

  std::cout << "ready " << api.origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "corrupt" || line == "good") {
      package.set_corrupt(line == "corrupt");
      std::cout << "ok " << line << std::endl;
    } else if (line == "count") {
      std::cout << count_line(api, package) << std::endl;
    } else {
      std::cout << "unknown " << line << std::endl;
    }
  }
  return 0;
}

int usage() {
  std::cerr << "usage: varn_update_e2e_server fixture --out DIR --policy TEMPLATE --port N\n"
               "       varn_update_e2e_server serve --fixture DIR --port N --package FILE --version V\n";
  return 2;
}

int server_main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const auto option = [&options](const std::string& name) {
    const auto found = options.find(name);
    if (found == options.end()) throw std::runtime_error("missing " + name);
    return found->second;
  };
  const int port = std::stoi(option("--port"));
  if (port <= 0 || port > 65535) throw std::runtime_error("bad --port");
  if (mode == "fixture") return make_fixture(option("--out"), option("--policy"), port);
  if (mode == "serve") return serve(option("--fixture"), port, option("--package"), option("--version"));
  return usage();
}

}  // namespace
}  // namespace varn

int main(int argc, char** argv) {
  try {
    return varn::server_main(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "varn_update_e2e_server: " << error.what() << '\n';
    return 1;
  }
}
