#pragma once
// The integrity re-check: every managed file of the manifest hashed again, and every strict
// directory walked so that nothing outside the manifest sits where the game would load it. In
// repair mode an unknown file moves to a quarantine folder of its own inside the instance.

#include <filesystem>

#include "base/async.hpp"
#include "builds/build_manifest.hpp"
#include "core/error.hpp"

namespace varn {

inline constexpr std::string_view kQuarantineFolderName = ".varn-quarantine";

asio::awaitable<Status> scan_strict_directories(const BuildManifest& manifest, std::filesystem::path instance_dir,
                                                bool repair);

}  // namespace varn
