/*
 * Points a build at the fake game and exchanges plain key=value text files with it. use_fake_game
 * fills the builder with the JVM wrapper script, the two jars and the version reported by the
 * machine's JVM; a test then writes the script file before the launch and parses the report after
 * it. The JVM is asked for its version once, and later calls share the answer.
 */
#include "testkit/fake_game.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace varn::testkit {
namespace {

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::filesystem::path fake_game_jar() { return VARN_FAKE_GAME_JAR; }
std::filesystem::path fake_game_support_jar() { return VARN_FAKE_GAME_SUPPORT_JAR; }

std::string machine_java_version() {
  // The static runs the JVM once per process; if the lambda throws, nothing is stored and the next
  // call tries again.
  static const std::string version = [] {
    // java prints its version to stderr, which popen does not capture, hence the 2>&1.
    const std::string command = std::string("'") + VARN_MACHINE_JAVA + "' -version 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run java -version");
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) output += buffer.data();
    ::pclose(pipe);
    const auto open = output.find('"');
    // With no quote in the output, open + 1 wraps to 0 and this search fails too, so the check
    // below covers both cases. A line such as: openjdk version "17.0.9" gives 17.0.9.
    const auto close = output.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("no java version");
    return output.substr(open + 1, close - open - 1);
  }();
  return version;
}

std::string java_wrapper_script() { return std::string("#!/bin/sh\nexec '") + VARN_MACHINE_JAVA + "' \"$@\"\n"; }

void use_fake_game(BuildBuilder& builder) {
  builder.set_content("java/bin/java", text_bytes(java_wrapper_script()));
  builder.set_content("libraries/client.jar", file_bytes(fake_game_support_jar()));
  builder.set_content("libraries/bootstrap.jar", file_bytes(fake_game_jar()));
  builder.manifest()["java"]["version"] = machine_java_version();
  const std::string version = machine_java_version();
  // stoi gets the text before the first separator: "17.0.9" and "17-ea" both give 17.
  builder.manifest()["java_major"] = std::stoi(version.substr(0, version.find_first_of(".-+_")));
  builder.launch()["main_class"] = "varnfake.FakeGame";
}

void write_fake_game_script(const std::filesystem::path& instance_dir, const FakeGameScript& script) {
  std::ofstream out(instance_dir / "fake-game.properties", std::ios::trunc);
  for (const auto& [key, value] : script) out << key << '=' << value << '\n';
}

std::map<std::string, std::string> read_fake_game_report(const std::filesystem::path& report,
                                                         std::vector<std::string>* args,
                                                         std::map<std::string, std::string>* environment,
                                                         std::vector<std::string>* command) {
  std::map<std::string, std::string> values;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' keeps later ones in the value: "env=OPTS=-Da=b" becomes env, then
    // OPTS with the value -Da=b.
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    // arg, cmd and env lines stay out of the returned map even when their output pointer is null.
    if (key == "arg") {
      if (args) args->push_back(value);
    } else if (key == "cmd") {
      if (command) command->push_back(value);
    } else if (key == "env") {
      const auto inner = value.find('=');
      if (environment && inner != std::string::npos) (*environment)[value.substr(0, inner)] = value.substr(inner + 1);
    } else {
      values[key] = value;
    }
  }
  return values;
}

}  // namespace varn::testkit
