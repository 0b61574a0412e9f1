/*
 * Checks the crash report builder, the mod list collector and the preview serializer as plain
 * functions, with no JVM, operation or upload involved. The report tests share one sample context,
 * vary the exit code, the captured output or the clock, and compare the text and the error codes
 * that come back. The clock is passed in, which keeps the expected timestamp fixed.
 */
#include "game/crash_report.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace varn {
namespace {

// Returns a fresh context on each call, so a test can alter its copy without touching another
// test.
CrashContext sample_context() {
  CrashContext context;
  context.account_key = "session-1";
  context.build_id = "5d0b6c1e-2f4a-4c4e-9a51-7c3d8e2f1b90";
  context.minecraft_version = "1.20.1";
  context.loader = "forge";
  context.java_version = "17.0.8";
  context.managed_mods = {"mods/a.jar", "mods/b.jar"};
  context.allocated_ram_mb = 4096;
  context.physical_ram_mb = 16384;
  return context;
}

TEST(BuildCrashReport, HeaderTitleAndTailInTheirFixedForm) {
  // Nothing is pushed into the capture, so the report has to stop right after the tail's title,
  // with no newline behind it.
  OutputCapture capture;
  auto crash = build_crash_report(sample_context(), -1073741819, capture, 1700000000);
  ASSERT_TRUE(crash.has_value()) << crash.error().code;
  EXPECT_EQ(crash->account_key, "session-1");
  EXPECT_EQ(crash->preview.exit_code, -1073741819);
  EXPECT_EQ(crash->preview.created_at, 1700000000);
  EXPECT_TRUE(parse_uuid(crash->preview.id));
  const std::string& report = crash->preview.report;
  // The header's keys come in byte order. An account key member would sort ahead of
  // allocated_ram_mb, so this opening also shows that the header does not start with one.
  EXPECT_TRUE(report.starts_with("{\n  \"allocated_ram_mb\": 4096,\n  \"architecture\": \"x86_64\",\n"));
  // The build id is a token-like run, so its header line is redacted; the preview still has it.
  EXPECT_NE(report.find("\n[REDACTED]\n  \"exit_code\": -1073741819,\n"), std::string::npos) << report;
  EXPECT_EQ(crash->preview.build_id, "5d0b6c1e-2f4a-4c4e-9a51-7c3d8e2f1b90");
  EXPECT_NE(report.find("  \"managed_mods\": [\n    \"mods/a.jar\",\n    \"mods/b.jar\"\n  ],\n"), std::string::npos);
  EXPECT_NE(report.find("  \"os\": \"linux\",\n"), std::string::npos);
  EXPECT_NE(report.find("  \"schema_version\": 1,\n  \"timestamp\": 1700000000\n}"), std::string::npos);
  EXPECT_TRUE(report.ends_with("}\n\nJVM output (filtered, bounded tail):")) << report;
}

TEST(BuildCrashReport, TailMarkersNullExitAndTheSizeLimit) {
  OutputCapture capture;
  // Sixty lines of 1000 bytes are more than the capture keeps, which is what brings the omission
  // marker in ahead of the surviving lines.
  for (int i = 0; i < 60; ++i) capture.push_output_line("stdout", std::string(1000, 'w'), {});
  auto crash = build_crash_report(sample_context(), std::nullopt, capture, 1700000000);
  ASSERT_TRUE(crash.has_value());
  EXPECT_FALSE(crash->preview.exit_code);
  EXPECT_NE(crash->preview.report.find("\"exit_code\": null"), std::string::npos);
  EXPECT_NE(crash->preview.report.find("JVM output (filtered, bounded tail):\n[EARLIER OUTPUT OMITTED]\n[stdout] w"),
            std::string::npos);

  // Stored lines of 4088 bytes exceed the line cap with their prefix.
  OutputCapture wide;
  // The prefix "[stdout] " adds 9 bytes to the 4088, giving 4097. The line is then replaced as a
  // whole, not cut short.
  wide.push_output_line("stdout", std::string(4088, 'w'), {});
  auto shown = build_crash_report(sample_context(), 1, wide, 1700000000);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->preview.report.ends_with("tail):\n[OVERSIZED LINE OMITTED]"));

  CrashContext huge = sample_context();
  // One path is 5 + 600 + 4 = 609 bytes, so 256 of them take 155904 bytes, above the limit of
  // 131072. The builder answers with an error instead of trimming the list.
  huge.managed_mods.assign(256, "mods/" + std::string(600, 'm') + ".jar");
  auto too_large = build_crash_report(huge, 1, capture, 1700000000);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, "CRASH_TOO_LARGE");

  auto no_clock = build_crash_report(sample_context(), 1, capture, std::nullopt);
  ASSERT_FALSE(no_clock.has_value());
  EXPECT_EQ(no_clock.error().code, "SYSTEM_TIME_INVALID");
}

TEST(CollectManagedMods, FirstPathsUnderModsInManifestOrder) {
  std::vector<ManifestFile> files;
  const auto at = [](std::string path) {
    ManifestFile file;
    file.path = std::move(path);
    return file;
  };
  for (int i = 0; i < 300; ++i) files.push_back(at("mods/m" + std::to_string(i) + ".jar"));
  // The prefix match is case sensitive, so this path is passed over like the library. Skipped
  // files do not use up the limit: were they counted, the last mod would be m253 and not m255.
  files.insert(files.begin(), at("Mods/upper.jar"));
  files.insert(files.begin(), at("libraries/x.jar"));
  auto mods = collect_managed_mods(files, kManagedModsMax);
  ASSERT_EQ(mods.size(), 256u);
  EXPECT_EQ(mods.front(), "mods/m0.jar");
  EXPECT_EQ(mods.back(), "mods/m255.jar");
}

TEST(SerializeCrashPreview, MembersInTheirOrder) {
  // A missing exit code must appear as null, not be left out.
  CrashPreview preview{"id-1", "build-1", std::nullopt, 5, "text"};
  EXPECT_EQ(write_json(serialize_crash_preview(preview)),
            R"({"id":"id-1","buildId":"build-1","exitCode":null,"createdAt":5,"report":"text"})");
}

}  // namespace
}  // namespace varn
