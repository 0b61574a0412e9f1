#include "shell/render_mode.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

struct DriCase {
  const char* why;
  std::vector<std::string> nodes;  // files made in the folder
  bool available;
};

// What --gtest_list_tests shows for a row, instead of its bytes.
void PrintTo(const DriCase& row, std::ostream* out) { *out << row.why; }

class RenderNodeTest : public ::testing::TestWithParam<DriCase> {};

TEST_P(RenderNodeTest, OnlyAnOpenableRenderNodeCounts) {
  const DriCase& row = GetParam();
  testkit::TempDir dir;
  for (const auto& name : row.nodes) testkit::write_text_file(dir / name, "x");
  EXPECT_EQ(gpu_render_node_available(dir.path()), row.available) << row.why;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RenderNodeTest,
    ::testing::Values(DriCase{"no nodes at all", {}, false},
                      DriCase{"a card node alone needs display rights", {"card0"}, false},
                      DriCase{"a render node", {"card0", "renderD128"}, true}),
    // Readable names that stay the same from build to build, so ctest -R can pick a row.
    [](const ::testing::TestParamInfo<DriCase>& row) {
      std::string name;
      for (const char* c = row.param.why; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(RenderNodeTest, AMissingFolderMeansNoGpu) {
  testkit::TempDir dir;
  EXPECT_FALSE(gpu_render_node_available(dir.path() / "dri"));
}

}  // namespace
}  // namespace varn
