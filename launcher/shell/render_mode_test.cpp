/*
 * Checks the two halves of the CPU-or-GPU choice separately, each through a table of cases. The
 * folder cases build a temporary directory and ask whether it offers a usable render node. The
 * painting cases set one process-wide environment variable, make the call and read the variable
 * back, so each sets its own starting state.
 */
#include "shell/render_mode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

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
  // Plain files can stand in for device nodes because the probe looks only at the name prefix and
  // at read and write access.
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
  // Opening the missing folder sets the error code instead of throwing, so the loop never runs and
  // the answer is false.
  EXPECT_FALSE(gpu_render_node_available(dir.path() / "dri"));
}

struct PaintingCase {
  const char* name;
  bool gpu_available;
  const char* before;  // the variable's value at start, or null when unset
  // Null when the variable must still be unset after the call.
  const char* after;
};

class CpuPaintingTest : public ::testing::TestWithParam<PaintingCase> {};

TEST_P(CpuPaintingTest, OnlyAMachineWithoutGpuAsksAndAUsersChoiceStays) {
  const PaintingCase& row = GetParam();
  if (row.before != nullptr) {
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", row.before, 1);
  } else {
    // Clears a value inherited from the environment running the tests, which would otherwise be
    // kept.
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  }
  choose_cpu_painting(row.gpu_available);
  const char* now = getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (row.after == nullptr) {
    EXPECT_EQ(now, nullptr);
  } else {
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, row.after);
  }
  unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

// With no GPU and "0" already set, setenv runs with overwrite 0, so "0" survives; only the unset
// case becomes "1".
INSTANTIATE_TEST_SUITE_P(
    Machines, CpuPaintingTest,
    ::testing::Values(PaintingCase{"no_gpu", false, nullptr, "1"}, PaintingCase{"gpu", true, nullptr, nullptr},
                      PaintingCase{"no_gpu_user_wants_compositing", false, "0", "0"},
                      PaintingCase{"gpu_user_wants_cpu", true, "1", "1"}),
    [](const ::testing::TestParamInfo<PaintingCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varn
