#include "game/diagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

namespace fs = std::filesystem;

struct ReportCase {
  std::string name;
  std::optional<std::uint64_t> memory_bytes;  // none: the machine could not say
  bool log_opens;                             // false: the logs folder cannot be made at start-up
  std::string ram;
  bool log_row_is_folder;  // else "Недоступен"
};
void PrintTo(const ReportCase& row, std::ostream* out) { *out << row.name; }

class DiagnosticsReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DiagnosticsReport, EveryRowIsThereWhateverCouldNotBeRead) {
  const ReportCase& row = GetParam();
  testkit::TempDir data;
  // A file where the logs folder should go: the logger never opens.
  if (!row.log_opens) std::ofstream(data / "logs") << "in the way";
  init_logger(data.path());
  ASSERT_EQ(log_directory().has_value(), row.log_opens);

  Policy policy;
  policy.manifest_public_keys["key-1"] = "AAAA";
  const Json report = diagnostics_report(policy, row.memory_bytes, log_directory());

  std::vector<std::string> keys;
  for (auto& [key, value] : report.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Approved источники", "Manifest public keys", "RAM", "Secure storage",
                                            "Версия лаунчера", "Журнал лаунчера", "Платформа", "Проверка TLS"}));
  EXPECT_EQ(report["RAM"], row.ram);
  EXPECT_EQ(report["Журнал лаунчера"], row.log_row_is_folder ? (data / "logs").string() : std::string("Недоступен"));
  // The rows that read nothing that can fail stay as they are.
  EXPECT_EQ(report["Approved источники"], "0");
  EXPECT_EQ(report["Manifest public keys"], "1");
  EXPECT_EQ(report["Платформа"], "linux / x86_64");

  // An unknown memory size leaves exactly one error line behind, a known one none.
  if (row.log_opens) {
    const std::string log = testkit::read_text_file(data / "logs" / "launcher.log");
    std::size_t lines = 0;
    for (std::size_t at = log.find("MEMORY_UNAVAILABLE"); at != std::string::npos;
         at = log.find("MEMORY_UNAVAILABLE", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, row.memory_bytes ? 0u : 1u);
    if (!row.memory_bytes) {
      EXPECT_NE(log.find("ERROR"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DiagnosticsReport,
    ::testing::Values(ReportCase{"SixteenGiB", 17179869184ull, true, "16384 MB", true},
                      ReportCase{"BelowOneMiB", 1048575ull, true, "0 MB", true},
                      ReportCase{"MemoryUnknown", std::nullopt, true, "Не определена", true},
                      ReportCase{"LogNeverOpened", 17179869184ull, false, "16384 MB", false},
                      ReportCase{"NeitherKnown", std::nullopt, false, "Не определена", false}),
    [](const ::testing::TestParamInfo<ReportCase>& row) { return row.param.name; });

}  // namespace
}  // namespace varn
