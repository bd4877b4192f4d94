/*
 * Checks which position in a camera list is chosen from an optional text setting, and how that
 * text is read as a number. The table-driven cases vary the setting against one fixed list, while
 * the plain tests bring their own lists to probe the name match and the top of the number range.
 * Results are positions in the list, not camera indices.
 */
#include <gtest/gtest.h>

#include "app/gui/default_camera.h"

using velunor::app::choose_default_camera;
using velunor::scan::CameraEntry;

namespace {

const std::vector<CameraEntry> kTwoCameras = {{0, "Integrated Webcam"},
                                              {2, "USB NETUM 2D Scanner"}};

struct Case {
  const char *variable; // nullptr: unset
  size_t position;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << '"' << (c.variable ? c.variable : "(unset)") << '"';
}

class DefaultCamera : public ::testing::TestWithParam<Case> {};

TEST_P(DefaultCamera, FollowsTheVariableThenTheNameRule) {
  EXPECT_EQ(choose_default_camera(kTwoCameras, GetParam().variable), GetParam().position);
}

// "5" is a number no camera has, so position 0 comes back, not the 1 that the name rule gives for
// an unset variable. "4294967296" is one past the 32-bit range and gives 1.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultCamera,
                         ::testing::Values(Case{nullptr, 1}, Case{"0", 0}, Case{"5", 0},
                                           Case{"2", 1}, Case{"+2", 1}, Case{"0002", 1},
                                           Case{"-2", 1}, Case{" 2", 1}, Case{"2 ", 1},
                                           Case{"2a", 1}, Case{"+", 1}, Case{"-", 1},
                                           Case{"4294967296", 1}, Case{"", 1}, Case{"\xff", 1},
                                           Case{"++2", 1}));

} // namespace

TEST(DefaultCamera, NameRuleIgnoresLetterCaseButNotGaps) {
  EXPECT_EQ(choose_default_camera({{0, "Cam"}, {1, "netum reader"}}, nullptr), 1u);
  EXPECT_EQ(choose_default_camera({{0, "Cam"}, {1, "NeTuM"}}, nullptr), 1u);
  EXPECT_EQ(choose_default_camera({{0, "Cam"}, {1, "NET UM"}}, nullptr), 0u);
  EXPECT_EQ(choose_default_camera({{0, "Cam"}, {1, "Other"}}, nullptr), 0u);
}

TEST(DefaultCamera, LargestIndexIsANumber) {
  EXPECT_EQ(velunor::app::parse_camera_index("4294967295"), 4294967295u);
  EXPECT_EQ(choose_default_camera({{0, "a"}, {4294967295u, "b"}}, "4294967295"), 1u);
}
