#include "core/fps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "core/adb.h"
#include "fake_clock.h"
#include "fake_phone.h"
#include "fixture.h"

namespace corvane {
namespace {

using testing::FakePhone;
using testing::phone_fixture;

TEST(ForegroundPackage, FirstDottedNameBeforeASlash) {
  const auto old = phone_fixture("github-adb-enhanced-issue4-android8-photos.txt");
  EXPECT_EQ(parse_foreground_pkg(old), "com.google.android.apps.photos");
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  mFocusedApp=ActivityRecord{237241408 u0 com.tencent.tmgp.sgame/.SGameActivity t42}",
       "com.tencent.tmgp.sgame"},
      {"mCurrentFocus=Window{c838dbe u0 tv.danmaku.bili/tv.danmaku.bili.MainActivityV2}", "tv.danmaku.bili"},
      {"mCurrentFocus=null", std::nullopt},
      {"nodots/x and a..b/c", std::nullopt},
      {"x..a.b/c", "a.b"},
      {".com.x/y", "com.x"},
      {"com.x./y com.y.z/", "com.y.z"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_foreground_pkg(c.text), c.want) << c.text;
}

struct LayerCase {
  std::string listing;
  std::string pkg;
  std::optional<std::string> name;
  long long id = 0;
};

TEST(LayerChoice, ScoresTheListing) {
  const std::string pkg = "com.example.game";
  const std::string sv = "SurfaceView[com.example.game/com.example.game.Main]";
  const LayerCase cases[] = {
      // SurfaceView with BLAST beats the view root with BLAST: 150 against 70.
      {"VRI[Main](BLAST)#12 com.example.game\n" + sv + "(BLAST)#15\n", pkg, sv + "(BLAST)#15", 15},
      // A Background line loses its SurfaceView points.
      {"Background for " + sv + "#20\n" + sv + "#21\n", pkg, sv + "#21", 21},
      // Equal scores: the first listed wins.
      {sv + "#30\n" + sv + "#31\n", pkg, sv + "#30", 30},
      // Without SurfaceView, VRI[ or (BLAST), every candidate competes; Background loses.
      {"Background for com.example.game/Main#5\ncom.example.game/Main#6\ncom.example.game/Other#7\n", pkg,
       "com.example.game/Main#6", 6},
      // Two ids on the line: the last.
      {"  " + sv + "(BLAST)#44 mirror#45  \n", pkg, sv + "(BLAST)#44 mirror#45", 45},
      // Lines need the package and a '#'; a '#' without digits gives no id.
      {"com.example.game/Main\nother.app/Main#3\n", pkg, std::nullopt},
      {sv + "(BLAST)#\n", pkg, std::nullopt},
      {"", pkg, std::nullopt},
      // Android 15 wraps each line; the name inside is the layer.
      {"RequestedLayerState{" + sv + "(BLAST)#6395 parentId=6390 z=-2147483648}\n"
       "RequestedLayerState{com.example.game/com.example.game.Main#6390 parentId=6380}\n",
       pkg, sv + "(BLAST)#6395", 6395},
      {"RequestedLayerState{Display 0 name=\"内置屏幕\"#2}\nRequestedLayerState{com.example.game/A B#9 "
       "parentId=8 relativeParentId=4 !handle z=1 layerStack=0}\n",
       pkg, "com.example.game/A B#9", 9},
      // An ordinary app on Android 15: its task's containers come first, then its window.
      {"RequestedLayerState{Task=7879#6199 parentId=8}\n"
       "RequestedLayerState{7e0955c ActivityRecordInputSink com.example.game/.Main#6201 parentId=6199}\n"
       "RequestedLayerState{ActivityRecord{229e339 u0 com.example.game/.Main t7879}#6200 parentId=6199}\n"
       "RequestedLayerState{9b0210c com.example.game/com.example.game.Main#6202 parentId=6200}\n"
       "RequestedLayerState{com.example.game/com.example.game.Main#6203 parentId=6202}\n",
       pkg, "com.example.game/com.example.game.Main#6203", 6203},
      // A leash named after the activity record is a container too; one named after the
      // window is not, and still gives way to the window itself.
      {"Surface(name=ActivityRecord{229e339 u0 com.example.game/.Main t7})/@0x5b0 - animation-leash of app_transition#80\n"
       "Surface(name=9b0210c com.example.game/com.example.game.Main)/@0x6d5 - animation-leash of starting_reveal#81\n",
       pkg, "Surface(name=9b0210c com.example.game/com.example.game.Main)/@0x6d5 - animation-leash of starting_reveal#81",
       81},
      // Samsung's splash screen and window, both with their pid suffix: the window.
      {"Splash Screen com.example.game$_2222#4653\ncom.example.game/com.example.game.Main$_8353#4671\n", pkg,
       "com.example.game/com.example.game.Main$_8353#4671", 4671},
      // Another app whose name begins with the package has no window of this app.
      {"1a2b3c4 com.example.game/com.example.game.Main#90\ncom.example.gamepad/com.example.gamepad.Main#91\n",
       pkg, "1a2b3c4 com.example.game/com.example.game.Main#90", 90},
      // With only containers listed for the app, the first of them.
      {"WindowToken{f6f974b type=2024 com.example.game}#70\nActivityRecord{1 u0 com.example.game/.Main t5}#71\n",
       pkg, "WindowToken{f6f974b type=2024 com.example.game}#70", 70},
      // A name that merely follows a task's number is no part of the task.
      {"ActivityRecord{1 u0 com.example.game/.Main t12}#72\nTask=12 com.example.game#71\n", pkg,
       "Task=12 com.example.game#71", 71},
  };
  for (const auto& c : cases) {
    const auto got = choose_layer(c.listing, c.pkg);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.listing;
    if (got) {
      EXPECT_EQ(got->name, *c.name);
      EXPECT_EQ(got->id, c.id);
    }
  }
}

// The layer names of a dump's block headers ("+ Layer (name) uid=N"), one per line, as the
// listing of that version prints them.
std::string header_names(const std::string& fixture) {
  const std::string headers = phone_fixture(fixture);
  std::string listing;
  for (const auto line : lines(headers)) {
    const auto open = line.find('('), close = line.rfind(')');
    if (open != std::string_view::npos && close > open) listing += std::string(line.substr(open + 1, close - open - 1)) + "\n";
  }
  return listing;
}

// Published listings: the app's activity record, its input sink and its task come before its
// window, and only the window (or its SurfaceView) gets frames.
TEST(LayerChoice, PublishedListings) {
  const std::string unity = phone_fixture("github-SoloX-issue249-unity-blast.txt");
  const std::string miui = phone_fixture("github-SoloX-issue241-xiaomi-miui.txt");
  const std::string a13 = header_names("github-utzcoz-dumpsys-parser-aosp-13-emulator-layer-headers.txt");
  const std::string a14 = header_names("github-utzcoz-dumpsys-parser-aosp-14-emulator-layer-headers.txt");
  struct Case {
    const std::string& listing;
    std::string pkg, name;
    long long id;
  };
  const Case cases[] = {
      // Android 12 names every layer #0; the BLAST SurfaceView is still the layer.
      {unity, "com.KST.CS4Like_development",
       "SurfaceView[com.KST.CS4Like_development/com.easy.game.GamePlayerActivity](BLAST)#0", 0},
      {a14, "com.google.android.apps.maps",
       "SurfaceView[com.google.android.apps.maps/com.google.android.maps.MapsActivity](BLAST)#237", 237},
      // The excerpt ends before the buffer layers: the window's container, not the input sink.
      {miui, "com.android.settings",
       "9b0210c com.android.settings/com.android.settings.Settings$WifiSettingsActivity#7318", 7318},
      {miui, "com.miui.home", "8d9e8c com.miui.home/com.miui.home.launcher.Launcher#76", 76},
      // Only the input sink is listed for this app: a container is better than nothing.
      {miui, "com.lhm.DAndJ", "7e0955c ActivityRecordInputSink com.lhm.DAndJ/.MainActivity#7375", 7375},
      // Android 13: the window's buffer layer after its container.
      {a13, "com.google.android.deskclock", "com.google.android.deskclock/com.android.deskclock.DeskClock#130", 130},
      {a13, "com.android.settings", "com.android.settings/com.android.settings.Settings#186", 186},
      {a13, "com.google.android.contacts",
       "com.google.android.contacts/com.google.android.apps.contacts.activities.OnboardingSignInActivity#165", 165},
      {a13, "com.google.android.apps.nexuslauncher",
       "com.google.android.apps.nexuslauncher/com.google.android.apps.nexuslauncher.NexusLauncherActivity#101", 101},
      {a13, "com.google.android.permissioncontroller",
       "f14f1ed ActivityRecordInputSink com.google.android.permissioncontroller/"
       "com.android.permissioncontroller.permission.ui.GrantPermissionsActivity#161",
       161},
      // Android 14 leaves the activity record's brace open; its buffer layers are not listed.
      {a14, "com.android.camera2", "15f1d2a com.android.camera2/com.android.camera.CameraLauncher#174", 174},
      {a14, "com.android.settings",
       "41dab05 com.android.settings/com.android.settings.homepage.DeepLinkHomepageActivity#125", 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = choose_layer(c.listing, c.pkg);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->id, c.id);
  }
  EXPECT_FALSE(choose_layer(a14, "com.absent.app"));
}

TEST(FrameCounter, ScansTheLayerBlock) {
  std::string dump = "Display 0\nLayer [77] other#77\n  frame=5\n";
  dump += "Layer [12] SurfaceView[a.b/a.b.M](BLAST)#12\n";
  for (int i = 1; i <= 9; ++i) dump += i == 9 ? "  visible reason= buffer=0x1 frame=4711\n" : "  slot\n";
  EXPECT_EQ(find_frame_counter(dump, 12, false), 4711);
  EXPECT_EQ(find_frame_counter(dump, 77, false), 5);
  EXPECT_EQ(find_frame_counter(dump, 7, false), std::nullopt);  // "Layer [7]" is not "Layer [77]"

  // The counter on the tenth line after the header is out of reach.
  std::string far = "Layer [12] x\n";
  for (int i = 1; i <= 10; ++i) far += i == 10 ? "frame=99\n" : "-\n";
  EXPECT_EQ(find_frame_counter(far, 12, false), std::nullopt);
  // Only the first block unless every block is asked for.
  const std::string two = far + "Layer [12] again\n  lastframe=3 frame=8\n";
  EXPECT_EQ(find_frame_counter(two, 12, false), std::nullopt);
  EXPECT_EQ(find_frame_counter(two, 12, true), 3);
  EXPECT_EQ(find_frame_counter("Layer [12]", 12, true), std::nullopt);
  EXPECT_EQ(find_frame_counter("Layer [12]\nframe=\nframe=x frame=7", 12, false), 7);
  EXPECT_EQ(find_frame_counter("Layer [12]\nframe=99999999999999999999999\n", 12, false), std::nullopt);

  // Older dumps have no "Layer [id]" blocks; BufferQueue slot lines carry frame= too.
  const auto a14 = phone_fixture("github-utzcoz-dumpsys-parser-aosp-14-emulator.txt");
  EXPECT_EQ(find_frame_counter(a14, 237, true), std::nullopt);
}

TEST(Latency, PublishedTables) {
  const auto blast = phone_fixture("github-SoloX-issue249-blast-values.txt");
  EXPECT_EQ(count_latency_rows(blast), 25u);
  const auto frames = parse_latency_frames(blast);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 25u);
  EXPECT_EQ(frames->front(), 495498379510686);
  EXPECT_TRUE(std::is_sorted(frames->begin(), frames->end()));
  // The published paste starts with its prompt line; the phone's own text starts with the period.
  EXPECT_EQ(parse_latency_period(blast), std::nullopt);
  EXPECT_EQ(parse_latency_period(blast.substr(blast.find('\n') + 1)), 16666667);

  // A plain SurfaceView answers all-zero rows: listed, but no frames.
  const auto zeros = phone_fixture("github-SoloX-issue249-non-blast-zeros.txt");
  EXPECT_EQ(count_latency_rows(zeros), 12u);
  EXPECT_FALSE(parse_latency_frames(zeros));
  EXPECT_EQ(classify_latency_table(zeros), LatencyTable::zero_rows);
  EXPECT_EQ(classify_latency_table(blast), LatencyTable::frames);
}

TEST(Latency, DamagedTables) {
  auto table = [](const std::vector<std::string>& rows) {
    std::string t = "16666667\n";
    for (const auto& r : rows) t += r + "\n";
    return t;
  };
  std::vector<std::string> rows;
  for (int i = 0; i < 8; ++i) rows.push_back("1 " + std::to_string(1000 - i) + " 1");
  EXPECT_EQ(parse_latency_frames(table(rows))->front(), 993);
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<long long>>>{
           {"8333333\n1 2 3\n", 8333333}, {" 11111111 \n", 11111111}, {"0\n", std::nullopt},
           {"-16666667\n", std::nullopt}, {"period\n", std::nullopt}, {"", std::nullopt}})
    EXPECT_EQ(parse_latency_period(text), want) << text;

  // Two or four fields: ignored by both operations.
  auto odd = rows;
  odd[0] = "1 2";
  odd[1] = "1 2 3 4";
  EXPECT_EQ(count_latency_rows(table(odd)), 6u);
  EXPECT_FALSE(parse_latency_frames(table(odd)));

  // A frame not yet presented carries the pending marker as its present time.
  auto pending = rows;
  pending.push_back("5 9223372036854775807 5");
  EXPECT_EQ(count_latency_rows(table(pending)), 8u);
  EXPECT_EQ(parse_latency_frames(table(pending))->back(), 1000);
  pending[0] = "5 9223372036854775807 5";
  EXPECT_FALSE(parse_latency_frames(table(pending)));

  // Unreadable numbers skip their row; duplicates stay.
  auto bad = rows;
  bad.push_back("x 7 7");
  bad.push_back("1 99999999999999999999 1");
  bad.push_back("1 1000 1");
  const auto got = parse_latency_frames(table(bad));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 9u);
  EXPECT_EQ(got->back(), 1000);
  EXPECT_EQ((*got)[got->size() - 2], 1000);
  // Zero rows make the table useless only when every row is zero; fewer than 8 rows are no
  // table at all.
  const std::vector<std::string> zero(8, "0\t0\t0");
  auto one_frame = zero;
  one_frame.back() = "0 1000 0";
  auto one_pending = zero;
  one_pending.push_back("5 9223372036854775807 5");
  for (const auto& [table_rows, want] : std::vector<std::pair<std::vector<std::string>, LatencyTable>>{
           {zero, LatencyTable::zero_rows},
           {one_frame, LatencyTable::frames},
           {one_pending, LatencyTable::frames},
           {std::vector<std::string>(7, "0 0 0"), LatencyTable::missing},
           {{}, LatencyTable::missing}})
    EXPECT_EQ(classify_latency_table(table(table_rows)), want) << table(table_rows);
  // The first line never holds a frame, whatever it looks like.
  EXPECT_EQ(count_latency_rows("1 2 3\n"), 0u);
  EXPECT_EQ(count_latency_rows(""), 0u);
}

// Present times in ns: every `step_ns` from `from_ns` up to `to_ns`.
std::vector<std::int64_t> frames_every(std::int64_t step_ns, std::int64_t from_ns, std::int64_t to_ns) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = from_ns; t <= to_ns; t += step_ns) out.push_back(t);
  return out;
}

constexpr std::int64_t MS = 1000000;

TEST(LiveLatencyRate, CountsTheLastSecondOrThePaceOfAShorterStretch) {
  std::vector<std::int64_t> stall = frames_every(10 * MS, 0, 1000 * MS);
  stall.push_back(1600 * MS);
  const struct {
    const char* what;
    std::vector<std::int64_t> frames;
    std::int64_t known_from;
    std::optional<double> rate;
  } cases[] = {
      {"100 fps over two seconds", frames_every(10 * MS, 0, 2000 * MS), 0, 100.0},
      {"frames known for half a second only: their pace", frames_every(5 * MS, 1500 * MS, 2000 * MS), 1500 * MS, 200.0},
      {"a lone frame known", {2000 * MS}, 2000 * MS, std::nullopt},
      {"a stall: the second before the newest frame holds 40 + 1", stall, 0, 41.0},
  };
  for (const auto& c : cases) EXPECT_EQ(last_second_rate(c.frames, c.known_from), c.rate) << c.what;
}

// Successive tables join where they overlap, duplicates counting once as in a run's series;
// a newest frame that stays the newest for over a second of host time reads 0.
TEST(LiveLatencyRate, MergesOverlappingTablesAndNoticesAStill) {
  const std::int64_t base = 5000000 * MS;
  auto at = [&](std::initializer_list<int> tenths) {
    std::vector<std::int64_t> out;
    for (const int t : tenths) out.push_back(base + t * 100 * MS);
    return out;
  };
  LatencyRate rate;
  // A frame went missing at 0.4 s; this table reaches back 0.8 s: the pace of its 8 frames.
  EXPECT_EQ(rate.next(10, "L#1", at({0, 1, 2, 3, 5, 6, 7, 8})), 8.75);
  // 0.5 .. 1.3 s with a repeated frame and an event 1 ms after another: the second (0.3, 1.3]
  // holds 9 frames, known since 0 through the first table.
  auto later = at({5, 6, 7, 8, 9, 9, 10, 11, 12, 13});
  later.push_back(base + 1001 * MS);
  std::sort(later.begin(), later.end());
  EXPECT_EQ(rate.next(10.5, "L#1", later), 9.0);
  EXPECT_TRUE(rate.advancing());
  EXPECT_EQ(rate.next(11.5, "L#1", later), 9.0);  // the newest frame is a second old on the host
  EXPECT_FALSE(rate.advancing());
  EXPECT_EQ(rate.next(11.6, "L#1", later), 0.0);
  // Another layer's table starts afresh: its own 0.8 s at its pace.
  EXPECT_EQ(rate.next(11.7, "L#2", later), 10.0);
}

class FrameSource : public ::testing::Test {
 protected:
  void SetUp() override {
    phone.answer("window", "  mFocusedApp=ActivityRecord{1 u0 com.example.game/.Main t5}\n");
    phone.answer("display", "mActiveSfDisplayMode=DisplayMode{id=0, vsyncRate=120.0}\n");
  }
  testing::FakeWallClock wall{5000};
  double& now = wall.now;
  FakePhone phone;
  Adb adb{phone.adb()};
  FpsSource source{adb};
};

TEST_F(FrameSource, OddLayerNameReachesDumpsysWhole) {
  const std::string name = "SurfaceView[com.example.game/it's $HOME \"q\" \\ `x`](BLAST)#42";
  phone.answer("sf_list", name + "\n");
  std::string table = "16666667\n";
  for (int i = 1; i <= 8; ++i) table += "1 " + std::to_string(i * 1000) + " 1\n";
  phone.answer("sf_latency", table);
  EXPECT_TRUE(source.latency_available());
  EXPECT_EQ(phone.latency_arg(), name);
  const auto frames = source.latency_frames();
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 8u);
}

// A run asks only its layer's table however long it lasts; a table that is gone (the layer
// went with its app) has it look once for the layer that replaced it.
TEST_F(FrameSource, ARunKeepsItsLayerUntilItsTableIsGone) {
  const std::string first = "com.example.game/com.example.game.Main#10";
  const std::string next = "com.example.game/com.example.game.Main#11";
  phone.answer("sf_list", first + "\n");
  std::string table = "16666667\n";
  for (int i = 1; i <= 8; ++i) table += "1 " + std::to_string(i * 1000) + " 1\n";
  phone.answer("sf_latency", table);
  std::string layer = source.find_layer(true).first.value_or("");
  ASSERT_EQ(layer, first);
  phone.clear_calls();
  now += 600;
  EXPECT_TRUE(source.latency_reading(layer));
  EXPECT_EQ(phone.calls(), std::vector<std::string>{"shell " + latency_command(first)});

  phone.on_shell(latency_command(first), Record{{"out", ""}});
  phone.answer("sf_list", next + "\n");
  const auto reading = source.latency_reading(layer);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->frames.size(), 8u);
  EXPECT_EQ(layer, next);
}

// Each reply has a limit that fits it: the latency table's is small, the full dump's large.
TEST_F(FrameSource, RepliesPastTheirLimitFailWithTheirOwnMessage) {
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#10\n");
  std::string table = "16666667\n";
  for (int i = 1; i <= 8; ++i) table += "1 " + std::to_string(i * 1000) + " 1\n";
  phone.answer("sf_latency", table + std::string(REPLY_LIMIT, '7'));
  for (const auto& read : {std::function<void()>([&] { source.latency_frames(); }),
                           std::function<void()>([&] { source.latency_available(); })}) {
    try {
      read();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "手机返回的数据过大");
    }
  }
  EXPECT_TRUE(adb.shell("dumpsys SurfaceFlinger --list").ok());
  EXPECT_EQ(adb.shell("dumpsys SurfaceFlinger --latency x"), (CommandResult{ProcessResult::Status::too_large, -1, TOO_LARGE}));
  // A full dump of several megabytes is within its own limit.
  phone.answer("sf_dump", "Layer [10] SurfaceView[com.example.game/M](BLAST)#10\n  frame=100\n" + std::string(3u << 20, ' '));
  EXPECT_EQ(source.read_counter(), 100);
}

TEST_F(FrameSource, LayerCacheAndNoLayer) {
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#0\n");
  const auto [name, id] = source.find_layer(true);
  EXPECT_EQ(name, "SurfaceView[com.example.game/M](BLAST)#0");
  EXPECT_EQ(id, 0);  // Android 12: a layer all the same
  EXPECT_EQ(source.pkg(), "com.example.game");

  phone.clear_calls();
  now += 4.9;
  EXPECT_EQ(source.find_layer().first, name);
  EXPECT_TRUE(phone.calls().empty());
  source.find_layer(true);
  EXPECT_FALSE(phone.calls().empty());

  // A failed search keeps the previous choice; an unknown foreground changes nothing.
  phone.answer("sf_list", "other.app/Main#3\n");
  EXPECT_FALSE(source.find_layer(true).first);
  EXPECT_EQ(source.layer_name(), name);
  phone.forget("window");
  EXPECT_FALSE(source.find_layer(true).first);
  EXPECT_EQ(source.pkg(), "com.example.game");
  // No counter for a #0 layer, and no dump taken for it.
  phone.answer("window", "  mFocusedApp=ActivityRecord{1 u0 com.example.game/.Main t5}\n");
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#0\n");
  EXPECT_EQ(source.read_counter(), std::nullopt);
  EXPECT_EQ(phone.dumps(), 0);
}

TEST_F(FrameSource, CounterFollowsANewLayerInTheSameDump) {
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#10\n");
  phone.answer("sf_dump", "Layer [10] SurfaceView[com.example.game/M](BLAST)#10\n  frame=100\n");
  EXPECT_EQ(source.read_counter(), 100);
  EXPECT_EQ(phone.dumps(), 1);

  // The layer was replaced: the same dump is searched for the new id, in every block.
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#11\n");
  phone.answer("sf_dump", "Layer [11] old\n-\n-\n-\n-\n-\n-\n-\n-\n-\nframe=1\nLayer [11] x#11\n  frame=250\n");
  EXPECT_EQ(source.read_counter(), 250);
  EXPECT_EQ(phone.dumps(), 2);
  EXPECT_EQ(source.layer_id(), 11);
}

TEST_F(FrameSource, LiveSampleRates) {
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#10\n");
  auto dump = [&](int frames) {
    phone.answer("sf_dump", "Layer [10] x\n  frame=" + std::to_string(frames) + "\n");
  };
  LiveRate rate;
  dump(1000);
  EXPECT_EQ(to_record(source.live_sample(rate)).dump(), R"({"available":true,"fps":null,"frames":1000,"layer":"SurfaceView[com.example.game/M](BLAST)#10","layer_id":10,"peak_hz":120.0,"source":"counter"})");
  now += 1;
  dump(1060);
  EXPECT_EQ(source.live_sample(rate).fps, 60.0);
  now += 0.5;
  dump(1160);  // 200 fps, capped at the active rate
  EXPECT_EQ(source.live_sample(rate).fps, 120.0);
  now += 0.03125;
  dump(1161);  // too close to the previous sample: no rate, but the baseline moves
  EXPECT_FALSE(source.live_sample(rate).fps);
  now += 1;
  dump(1100);  // went backwards
  EXPECT_FALSE(source.live_sample(rate).fps);
  now += 3;
  dump(1300);
  EXPECT_EQ(source.live_sample(rate).fps, 66.7);

  phone.answer("sf_dump", "nothing\n");
  EXPECT_EQ(to_record(source.live_sample(rate)).dump(), R"({"available":false,"fps":null,"frames":null,"layer":"SurfaceView[com.example.game/M](BLAST)#10","layer_id":10,"source":null})");
}

TEST_F(FrameSource, EachReaderKeepsItsOwnRate) {
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#10\n");
  auto dump = [&](int frames) {
    phone.answer("sf_dump", "Layer [10] x\n  frame=" + std::to_string(frames) + "\n");
  };
  LiveRate live, decision;
  dump(1000);
  EXPECT_FALSE(source.live_sample(decision).fps);
  now += 1;
  dump(1060);
  EXPECT_FALSE(source.live_sample(live).fps);  // its first reading
  now += 0.02;
  dump(1061);
  // 20 ms after another reader's reading, this one still has its rate over 1.02 s.
  EXPECT_EQ(source.live_sample(decision).fps, 59.8);
  now += 1;
  dump(1120);
  EXPECT_EQ(source.live_sample(live).fps, 58.8);
}

// A latency table of 127 rows: the vsync period, then frames `step_ns` apart up to `newest`,
// the newest latched one still pending.
std::string latency_table(long long period, long long step_ns, long long newest) {
  std::string t = std::to_string(period) + "\n";
  for (int i = 125; i >= 0; --i) {
    const long long present = newest - i * step_ns;
    t += std::to_string(present - 5 * MS) + "\t" + std::to_string(present) + "\t" + std::to_string(present - 9 * MS) + "\n";
  }
  return t + std::to_string(newest + 5 * MS) + "\t" + std::to_string(PENDING_PRESENT) + "\t" + std::to_string(newest) + "\n\n";
}

// Where the latency table answers, a reading takes the rate and the display's rate from it,
// in one phone command while the layer keeps drawing, beyond the layer cache's 5 s.
TEST_F(FrameSource, LiveSampleFromTheLatencyTable) {
  const std::string layer = "SurfaceView[com.example.game/M](BLAST)#10";
  phone.answer("sf_list", layer + "\n");
  phone.answer("sf_dump", "Layer [10] x\n  frame=1000\n");
  const long long step = 16666668;  // a hair over 1/60 s: 60 frames in each second
  long long newest = 7000000 * MS;
  phone.answer("sf_latency", latency_table(16666667, step, newest));  // 60 Hz, while the display query says 120
  LiveRate rate;
  EXPECT_EQ(to_record(source.live_sample(rate)).dump(),
            R"({"available":true,"fps":60.0,"frames":null,"layer":")" + layer +
                R"(","layer_id":10,"peak_hz":60.0,"source":"latency"})");
  for (int i = 0; i < 12; ++i) {
    phone.clear_calls();
    now += 1;
    newest += 1000 * MS;
    phone.answer("sf_latency", latency_table(16666667, step, newest));
    EXPECT_EQ(source.live_sample(rate).fps, 60.0);
    EXPECT_EQ(phone.calls().size(), 1u) << i;
  }
  EXPECT_EQ(phone.latency_arg(), layer);
  // The app stopped drawing: a second later on the host, its last second holds nothing.
  now += 1;
  EXPECT_EQ(source.live_sample(rate).fps, 60.0);
  now += 0.5;
  EXPECT_EQ(source.live_sample(rate).fps, 0.0);
}

// A layer whose latency rows are all zero is read by its counter, without asking for the
// table again for a while.
TEST_F(FrameSource, LiveSampleFallsBackToTheCounter) {
  phone.answer("sf_list", "SurfaceView[com.example.game/M](BLAST)#10\n");
  std::string zeros = "16666667\n";
  for (int i = 0; i < 127; ++i) zeros += "0\t0\t0\n";
  phone.answer("sf_latency", zeros);
  phone.answer("sf_dump", "Layer [10] x\n  frame=1000\n");
  LiveRate rate;
  EXPECT_EQ(source.live_sample(rate).source, "counter");
  phone.clear_calls();
  now += 1;
  phone.answer("sf_dump", "Layer [10] x\n  frame=1060\n");
  const LiveFps s = source.live_sample(rate);
  EXPECT_EQ(s.fps, 60.0);
  EXPECT_EQ(s.source, "counter");
  EXPECT_EQ(phone.calls(), std::vector<std::string>{"shell dumpsys SurfaceFlinger"});
  now += 10;
  phone.clear_calls();
  EXPECT_EQ(source.live_sample(rate).source, "counter");
  EXPECT_EQ(phone.latency_arg(), "SurfaceView[com.example.game/M](BLAST)#10");  // asked again
}

}  // namespace
}  // namespace corvane
