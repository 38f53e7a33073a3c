/*
 * Checks how scene marks, each a time and a name, become spans that cover a run from 0 to its end,
 * and how those spans are then used. `scene_spans` builds them, `scene_at` looks up the name for a
 * whole second, and `scene_record` with `spans_of` carries them into a result and back. Name
 * cleaning and cutting frames by time are tested separately.
 */
#include "core/scenes.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Scenes, SpansFromMarks) {
  const struct {
    const char* name;
    std::vector<SceneMark> marks;
    double end_s;
    std::vector<SceneSpan> want;
  } cases[] = {
      {"no marks", {}, 30, {{"label1", 0, 30}}},
      {"two marks in order", {{10, "加载"}, {20.5, "战斗"}}, 30, {{"label1", 0, 10}, {"加载", 10, 20.5}, {"战斗", 20.5, 30}}},
      {"marks out of order", {{20, "b"}, {5, "a"}}, 30, {{"label1", 0, 5}, {"a", 5, 20}, {"b", 20, 30}}},
      {"a mark at the start names the first stretch", {{0, "菜单"}, {12, "战斗"}}, 30, {{"菜单", 0, 12}, {"战斗", 12, 30}}},
      {"a mark before the frames began counts as the start", {{-1.5, "菜单"}}, 30, {{"菜单", 0, 30}}},
      {"the later of two marks at one moment names the scene", {{8, "a"}, {8, "b"}}, 30, {{"label1", 0, 8}, {"b", 8, 30}}},
      {"a mark at or after the end starts nothing", {{8, "a"}, {30, "b"}, {31, "c"}}, 30, {{"label1", 0, 8}, {"a", 8, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scene_spans(c.marks, c.end_s), c.want);
  }
}

TEST(Scenes, EachSecondTakesTheSceneInForceAtItsMiddle) {
  // The spans are label1 up to 3.4, a up to 3.6, b up to 10 and c up to 20. Second 4 is judged at
  // 4.5, which gives b.
  const auto spans = scene_spans({{3.4, "a"}, {3.6, "b"}, {10, "c"}}, 20);
  EXPECT_EQ(scene_at(spans, 0), "label1");
  EXPECT_EQ(scene_at(spans, 2), "label1");
  EXPECT_EQ(scene_at(spans, 3), "a");  // [3, 4): a from 3.4 holds at 3.5
  EXPECT_EQ(scene_at(spans, 4), "b");
  EXPECT_EQ(scene_at(spans, 9), "b");  // [9, 10): c begins at its end
  EXPECT_EQ(scene_at(spans, 10), "c");
  // Past the last span's end its name still holds; with no spans at all the default name is
  // returned.
  EXPECT_EQ(scene_at(spans, 400), "c");
  EXPECT_EQ(scene_at({}, 3), "label1");
}

TEST(Scenes, TypedNamesAreCleanedAndCut) {
  EXPECT_EQ(scene_label("  战斗 \r\n"), "战斗");
  EXPECT_EQ(scene_label("a\tb"), "a b");
  EXPECT_EQ(scene_label(" \t "), "");
  EXPECT_EQ(scene_label(""), "");
  std::string long_name;
  for (int i = 0; i < 45; ++i) long_name += "场";
  // The limit counts characters, not bytes, so a multi-byte name is never cut inside a character.
  EXPECT_EQ(scene_label(long_name).size(), MAX_SCENE_LABEL * std::string("场").size());
  EXPECT_EQ(scene_label(std::string(50, 'x')), std::string(MAX_SCENE_LABEL, 'x'));
}

TEST(Scenes, FramesBetweenKeepEachSegmentsShare) {
  const Segments segments{{10, 20, 30}, {40, 50}, {60, 70}};
  // The range includes its start and excludes its end: 20 stays, 50 goes. A segment left without
  // frames is dropped, not kept empty.
  EXPECT_EQ(frames_between(segments, 20, 50), (Segments{{20, 30}, {40}}));
  EXPECT_EQ(frames_between(segments, 0, 10), Segments{});
  EXPECT_EQ(frames_between(segments, 65, 1000), (Segments{{70}}));
}

TEST(Scenes, SpansReadBackFromAResult) {
  Record result = Record::object();
  EXPECT_TRUE(spans_of(result).empty());
  result["scenes"] = Record::array({scene_record({"加载", 0, 12.34}), scene_record({"战斗", 12.34, 30})});
  EXPECT_EQ(result["scenes"][0]["to_s"], 12.3);
  // Times are stored to one decimal. The shared border 12.34 becomes 12.3 on both sides, so the
  // spans still meet.
  EXPECT_EQ(spans_of(result), (std::vector<SceneSpan>{{"加载", 0, 12.3}, {"战斗", 12.3, 30}}));
  result["scenes"][1]["from_s"] = "x";  // a broken entry: no scenes rather than wrong ones
  EXPECT_TRUE(spans_of(result).empty());
  result["scenes"] = 3;
  EXPECT_TRUE(spans_of(result).empty());
}

}  // namespace
}  // namespace corvane
