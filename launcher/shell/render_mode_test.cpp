#include "shell/render_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.hpp"

namespace varn {
namespace {

struct DriCase {
  const char* name;  // the case's name in test listings
  const char* why;
  std::vector<std::string> nodes;  // files made in the folder
  bool available;
};

class RenderNodeTest : public ::testing::TestWithParam<DriCase> {};

TEST_P(RenderNodeTest, OnlyAnOpenableRenderNodeCounts) {
  const DriCase& row = GetParam();
  testkit::TempDir dir;
  for (const auto& name : row.nodes) testkit::write_text_file(dir / name, "x");
  EXPECT_EQ(gpu_render_node_available(dir.path()), row.available) << row.why;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RenderNodeTest,
    ::testing::Values(DriCase{"empty", "no nodes at all", {}, false},
                      DriCase{"card_only", "a card node alone needs display rights", {"card0"}, false},
                      DriCase{"render_node", "a render node", {"card0", "renderD128"}, true}),
    [](const ::testing::TestParamInfo<DriCase>& row) { return std::string(row.param.name); });

TEST(RenderNodeTest, AMissingFolderMeansNoGpu) {
  testkit::TempDir dir;
  EXPECT_FALSE(gpu_render_node_available(dir.path() / "dri"));
}

}  // namespace
}  // namespace varn
