#pragma once
// The fake game for launch tests: a Java program started through the real JVM, its main class
// in the second of two class-path jars. Each test writes a script for it into the instance
// folder (see testkit/fake_game/varnfake/FakeGame.java for the keys).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/build_signer.hpp"

namespace varn::testkit {

std::filesystem::path fake_game_jar();
std::filesystem::path fake_game_support_jar();
// What the machine's JVM prints between the first pair of quotes for "-version".
std::string machine_java_version();
// "#!/bin/sh" and an exec of the machine's JVM: the pid the launcher sees is the JVM's.
std::string java_wrapper_script();

// Makes the builder's build start the fake game: the wrapper as the pinned Java (with the
// machine's version), the two jars as the class path, the fake game's main class.
void use_fake_game(BuildBuilder& builder);

using FakeGameScript = std::map<std::string, std::string>;
void write_fake_game_script(const std::filesystem::path& instance_dir, const FakeGameScript& script);

// The report the fake game wrote: its lines in order (none when it wrote nothing yet).
// `args` gets the main class's arguments, `command` the JVM's whole argument list.
std::map<std::string, std::string> read_fake_game_report(const std::filesystem::path& report,
                                                         std::vector<std::string>* args = nullptr,
                                                         std::map<std::string, std::string>* environment = nullptr,
                                                         std::vector<std::string>* command = nullptr);

}  // namespace varn::testkit
