#pragma once
// Test-only helpers shared by the suites of this folder: running a coroutine to its end on a
// run time, and files with known content.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "builds/build_manifest.hpp"
#include "testkit/temp_dir.hpp"

namespace varn::testing_support {

template <class T>
T run_to_end(Runtime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
  return future.get();
}

// Deterministic content of a given length, different per seed.
inline std::string file_content(std::size_t length, unsigned seed) {
  std::string out(length, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

inline ManifestFile entry_for(std::string path, std::string_view content, std::string url = "https://127.0.0.1/x",
                              FileKind kind = FileKind::asset) {
  ManifestFile file;
  file.path = std::move(path);
  file.size = content.size();
  file.sha256 = hex_lower(sha256(content));
  file.url = std::move(url);
  file.managed = true;
  file.kind = kind;
  return file;
}

}  // namespace varn::testing_support
