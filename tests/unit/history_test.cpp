#include "app/results/history.h"

#include "core/run_figures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "fake_clock.h"
#include "result_fixture.h"
#include "scratch.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::result_fixture;
using testing::write_file;

// Saves `res` as a finished run would be saved, and leaves in `res` the run's record after
// the save (with the id it was given).
std::optional<std::string> save(HistoryStore& store, Record& res, const HistoryStore::DeviceReader& device,
                                const std::optional<fs::path>& png = std::nullopt) {
  PublishedRun run{res};
  const auto hid = store.save(run, device, png);
  res = run.record();
  return hid;
}

// A fresh home and temporary folder for every test: nothing touches the real ones.
class History : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "home"); }

  static Record phone() { return Record{{"model", "PJD110"}, {"android", "14"}}; }
  static std::time_t at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900; tm.tm_mon = mo - 1; tm.tm_mday = d;
    tm.tm_hour = h; tm.tm_min = mi; tm.tm_sec = s; tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

  testing::ScratchDir scratch_{"corvane_hist_test_"};
  const fs::path& root_ = scratch_.path();
  testing::ScopedUserFolders folders_{root_ / "home", root_};
};

TEST_F(History, FolderDefaultsToHomeCorvaneHistory) {
  EXPECT_EQ(history_dir(), root_ / "home" / ".corvane" / "history");
  EXPECT_EQ(HistoryStore().dir(), history_dir());
}

TEST_F(History, FirstSaveNamesTheEntryAndLaterSavesRewriteIt) {
  HistoryStore store;
  testing::FakeWallClock wall(static_cast<double>(at(2025, 1, 14, 9, 30, 12)));
  Record res = result_fixture("steady_120hz.json");
  ASSERT_FALSE(res.contains("hist_id"));

  EXPECT_EQ(save(store, res, phone), "20250114_093012");
  EXPECT_EQ(res["hist_id"], "20250114_093012");

  // A save one minute later lands in the same entry, with the new time.
  wall.now = static_cast<double>(at(2025, 1, 14, 9, 31, 0));
  EXPECT_EQ(save(store, res, phone), "20250114_093012");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(store.dir())) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ::testing::ElementsAre("20250114_093012.json"));  // no stray temporary file

  const std::string text = read_file(store.json_path("20250114_093012"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const Record rec = Record::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "time", "device", "source", "stats", "wall_s", "series",
                                           "metrics", "cluster_names", "cluster_peaks", "counter",
                                           "raw_series", "decision", "pkg", "start_time", "refresh_changes"));
  EXPECT_EQ(rec["time"], "2025-01-14 09:31:00");
  EXPECT_EQ(rec["device"], phone());
  EXPECT_EQ(rec["stats"], res["stats"]);
  EXPECT_EQ(rec["metrics"], res["metrics"]);
  // One-line form with the shared separators; numbers keep their integer-or-double kind and
  // Chinese texts are written as themselves.
  EXPECT_EQ(text, json_line(rec));
  EXPECT_THAT(text, HasSubstr("\"decision\": \"latency 可用，实时 120.0 fps ≤120 → 原逻辑\""));
  EXPECT_THAT(text, HasSubstr("\"cluster_names\": [\"小核\", \"大核\", \"超大核\"]"));
  EXPECT_THAT(text, HasSubstr("\"wall_s\": 60.0"));
  EXPECT_THAT(text, HasSubstr("\"frames\": 7186"));
}

TEST_F(History, MissingKeysGetTheirDefaultsAndPresentNullsStayNull) {
  HistoryStore store;
  Record res{{"source", nullptr}, {"pkg", "x"}};
  const auto hid = save(store, res, [] { return Record{{"model", ""}, {"android", ""}}; });
  ASSERT_TRUE(hid);
  const Record rec = Record::parse(read_file(store.json_path(*hid)));
  EXPECT_EQ(json_line(rec), "{\"id\": \"" + *hid + "\", \"time\": " + json_line(rec["time"]) +
                                ", \"device\": {\"model\": \"\", \"android\": \"\"}, \"source\": null, "
                                "\"stats\": null, \"wall_s\": null, \"series\": null, \"metrics\": [], "
                                "\"cluster_names\": [], \"cluster_peaks\": [], \"counter\": [], "
                                "\"raw_series\": [], \"decision\": null, \"pkg\": \"x\", \"start_time\": null, "
                                "\"refresh_changes\": null}");
}

TEST_F(History, AbsentOrEmptyResultWritesNothing) {
  HistoryStore store;
  Record none;
  Record empty = Record::object();
  EXPECT_EQ(save(store, none, phone), std::nullopt);
  EXPECT_EQ(save(store, empty, phone), std::nullopt);
  EXPECT_FALSE(fs::exists(store.dir()));
  EXPECT_TRUE(empty.empty());
}

TEST_F(History, SaveWithImageCopiesItAndAFailedSaveIsOnlyLogged) {
  HistoryStore store;
  write_file(root_ / "shot.png", std::string(6000, 'p'));
  Record res = result_fixture("no_metrics.json");
  const auto hid = save(store, res, phone, root_ / "shot.png");
  ASSERT_TRUE(hid);
  EXPECT_EQ(read_file(store.png_path(*hid)), std::string(6000, 'p'));
  // A missing image is passed over; the record is still written.
  Record other = result_fixture("quick_mode.json");
  other["hist_id"] = "20240101_000000";
  EXPECT_EQ(save(store, other, phone, root_ / "missing.png"), "20240101_000000");
  EXPECT_FALSE(fs::exists(store.png_path("20240101_000000")));

  // A history folder that cannot be created: nothing is saved, the reason is logged.
  write_file(root_ / "blocker", "");
  HistoryStore broken(root_ / "blocker" / "history");
  Record third = result_fixture("no_metrics.json");
  EXPECT_EQ(save(broken, third, phone), std::nullopt);
  EXPECT_THAT(read_file(log_path()), HasSubstr("history save failed: "));
  // A failed save claims no entry and says why beside the run.
  EXPECT_FALSE(third.contains("hist_id"));
  EXPECT_THAT(third["save_errors"]["history"].get<std::string>(), StartsWith("历史记录保存失败："));
  // A phone that fails while being read: nothing is written and no id is claimed.
  Record fourth = result_fixture("no_metrics.json");
  EXPECT_EQ(save(store, fourth, []() -> Record { throw std::runtime_error("adb gone"); }),
            std::nullopt);
  EXPECT_FALSE(fourth.contains("hist_id"));
  EXPECT_EQ(fourth["save_errors"], (Record{{"history", "历史记录保存失败：adb gone"}}));
  EXPECT_THAT(read_file(log_path()), HasSubstr("history save failed: adb gone"));
}

// The first save makes the entry; a later save of the same run (with its image) rewrites it
// only while it is there, so that an entry the user deleted in between stays deleted. A
// first save that failed is tried again by the next one.
TEST_F(History, LaterSavesNeverBringBackADeletedEntry) {
  HistoryStore store;
  write_file(root_ / "shot.png", std::string(600, 'p'));
  PublishedRun run{result_fixture("steady_120hz.json")};
  const auto hid = store.save(run, phone);
  ASSERT_TRUE(hid);
  ASSERT_EQ(store.remove(*hid), (Record{{"ok", true}}));
  EXPECT_EQ(store.save(run, phone, root_ / "shot.png"), std::nullopt);
  EXPECT_FALSE(fs::exists(store.json_path(*hid)));
  EXPECT_FALSE(fs::exists(store.png_path(*hid)));
  EXPECT_EQ(store.list(), Record::array());
  EXPECT_THAT(read_file(log_path()), HasSubstr("history entry " + *hid + " was deleted: not saved again"));

  fs::remove_all(root_ / "home" / ".corvane");
  write_file(root_ / "home" / ".corvane", "");  // the folder cannot be made
  PublishedRun retried{result_fixture("steady_120hz.json")};
  EXPECT_EQ(store.save(retried, phone), std::nullopt);
  EXPECT_TRUE(retried.record().contains("save_errors"));
  fs::remove(root_ / "home" / ".corvane");
  const auto later = store.save(retried, phone, root_ / "shot.png");
  ASSERT_TRUE(later);
  EXPECT_TRUE(fs::exists(store.png_path(*later)));
  EXPECT_EQ(retried.record()["hist_id"], *later);
  EXPECT_FALSE(retried.record().contains("save_errors"));
}

TEST_F(History, AnIdThatReachesOutsideTheFolderIsNeverWritten) {
  HistoryStore store;
  for (const char* bad : {"../escape", "a/b", "a\\b", "c:evil"}) {
    Record res = result_fixture("no_metrics.json");
    res["hist_id"] = bad;
    EXPECT_EQ(save(store, res, phone), std::nullopt) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "home" / ".corvane" / "escape.json"));
}

TEST_F(History, ListsNewestFirstAndSkipsBrokenFiles) {
  HistoryStore store;
  fs::create_directories(store.dir());
  write_file(store.dir() / "b.json", R"({"id": "b", "time": "2025-01-02 10:00:00", "device": {"model": "M2", "android": "13"},
      "stats": {"avg_fps": 59.5, "span_s": 30.1, "refresh_hz": 60.0}})");
  write_file(store.dir() / "a.json", R"({"time": "2025-01-01 10:00:00", "device": null, "stats": null})");
  write_file(store.dir() / "a.png", "png");
  write_file(store.dir() / "a.csv", "csv");
  write_file(store.dir() / "c.json", "{not json");
  write_file(store.dir() / "d.json", "[1, 2]");
  write_file(store.dir() / "e.json", std::string("{\"time\": \"\xff\xfe\"}"));  // not UTF-8
  write_file(store.dir() / "f.JSON", "{}");
  write_file(store.dir() / "g.json", R"({"device": {"android": "12"}, "stats": {"avg_fps": 0}})");

  const Record items = store.list();
  const std::string none = ", \"start_time\": null, \"pkg\": null, \"source\": null, \"wall_s\": null, "
                           "\"low_1pct_fps\": null, \"app_jank\": null, \"avg_power_w\": null, \"max_temp_c\": null}";
  EXPECT_EQ(json_line(items),
            "[{\"id\": \"g\", \"time\": \"\", \"model\": \"\", \"avg_fps\": 0, \"span_s\": null, "
            "\"hz\": null, \"has_png\": false" + none + ", "
            "{\"id\": \"b\", \"time\": \"2025-01-02 10:00:00\", \"model\": \"M2\", \"avg_fps\": 59.5, "
            "\"span_s\": 30.1, \"hz\": 60.0, \"has_png\": false" + none + ", "
            "{\"id\": \"a\", \"time\": \"2025-01-01 10:00:00\", \"model\": \"\", \"avg_fps\": null, "
            "\"span_s\": null, \"hz\": null, \"has_png\": true" + none + "]");
}

// A saved run lists when it started, its app, source, length, 1% low, app-pace jank, average
// power and highest temperature, the figures of its CSV summary.
TEST_F(History, ListShowsTheRunsFigures) {
  HistoryStore store;
  Record res = result_fixture("steady_120hz.json");
  const auto hid = save(store, res, phone);
  ASSERT_TRUE(hid);
  const Record item = store.list().at(0);
  EXPECT_EQ(item["start_time"], res["start_time"]);
  EXPECT_EQ(item["pkg"], "com.example.racer");
  EXPECT_EQ(item["source"], "latency");
  EXPECT_EQ(item["wall_s"], 60.0);
  EXPECT_EQ(item["low_1pct_fps"], 96.3);
  EXPECT_EQ(item["app_jank"], 0);
  const RunFigures figures = run_figures(res["metrics"], res["stats"], res["cluster_names"]);
  EXPECT_EQ(item["avg_power_w"], *figures.avg_power_w);
  EXPECT_EQ(item["max_temp_c"], *figures.max_temp_c);
  EXPECT_GT(item["avg_power_w"].get<double>(), 1.0);  // watts, not stored microwatts

  // Opening the entry gives back the whole stored record, statistics and series included.
  const Record opened = store.record(*hid);
  ASSERT_EQ(opened["ok"], true);
  EXPECT_EQ(opened["data"]["stats"], res["stats"]);
  EXPECT_EQ(opened["data"]["series"], res["series"]);
  // ... and the figures of the result panel, computed as for a fresh result.
  EXPECT_EQ(opened["data"]["figures"], figures_record(figures));
  EXPECT_EQ(store.record("nothere"), (Record{{"ok", false}, {"error", "记录不存在"}}));
  EXPECT_EQ(store.record("../x")["ok"], false);
  write_file(store.dir() / "bad.json", "{not json");
  EXPECT_EQ(store.record("bad"), (Record{{"ok", false}, {"error", "记录已损坏"}}));
}

// Entries that cannot be listed are skipped with a log line; none of them holds the list up.
TEST_F(History, ListSkipsDeepAndNonRegularEntriesWithALogLine) {
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  HistoryStore store;
  fs::create_directories(store.dir());
  write_file(store.dir() / "a64.json", "{\"time\": \"t\", \"raw_series\": " + arrays(63) + "}");
  write_file(store.dir() / "b60000.json", "{\"stats\": " + arrays(60000) + "}");
  write_file(store.dir() / "c65.json", "{\"stats\": " + arrays(64) + "}");
  fs::create_directory(store.dir() / "e_folder.json");
  std::vector<std::string> skipped{"b60000.json", "c65.json", "e_folder.json"};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((store.dir() / "d_fifo.json").c_str(), 0600), 0);
  skipped.push_back("d_fifo.json");
#endif
  const Record items = store.list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "a64");
  const std::string text = read_file(log_path());
  for (const auto& name : skipped) EXPECT_THAT(text, HasSubstr("history entry skipped: " + name));
}

TEST_F(History, MissingFolderListsNothing) {
  EXPECT_EQ(HistoryStore().list(), Record::array());
  write_file(root_ / "plainfile", "");
  EXPECT_EQ(HistoryStore(root_ / "plainfile").list(), Record::array());
}

TEST_F(History, ImageAsDataUrl) {
  HistoryStore store;
  fs::create_directories(store.dir());
  write_file(store.dir() / "x.png", std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(store.image("x"), (Record{{"ok", true}, {"data", "data:image/png;base64,iVBORw0K"}}));
  const Record missing{{"ok", false}, {"error", "图片不存在"}};
  EXPECT_EQ(store.image("nothere"), missing);
  // An id that reaches outside the folder names nothing, even where a file exists.
  write_file(root_ / "home" / ".corvane" / "x.png", "outside");
  EXPECT_EQ(store.image("../x"), missing);
  EXPECT_EQ(store.image(""), missing);
}

TEST(Base64, PaddingAndAlphabet) {
  struct Case { std::string in, out; };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{std::string("\xfb\xff\xfe", 3), "+//+"}})
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST_F(History, DeleteRemovesEveryFileOfTheEntry) {
  HistoryStore store;
  fs::create_directories(store.dir());
  for (const char* f : {"a.json", "a.png", "a.csv", "ab.json"}) write_file(store.dir() / f, "x");
  EXPECT_EQ(store.remove("a"), (Record{{"ok", true}}));
  EXPECT_FALSE(fs::exists(store.dir() / "a.json"));
  EXPECT_FALSE(fs::exists(store.dir() / "a.png"));
  EXPECT_FALSE(fs::exists(store.dir() / "a.csv"));
  EXPECT_TRUE(fs::exists(store.dir() / "ab.json"));
  // Ids without a record of this folder: nothing to delete, and the answer says so.
  const Record unknown{{"ok", false}, {"message", "记录不存在"}};
  write_file(root_ / "home" / ".corvane" / "x.json", "keep");
  write_file(store.dir() / "only.png", "x");
  for (const char* hid : {"a", "../x", "", "never", "only"}) EXPECT_EQ(store.remove(hid), unknown) << hid;
  EXPECT_TRUE(fs::exists(root_ / "home" / ".corvane" / "x.json"));
  EXPECT_TRUE(fs::exists(store.dir() / "only.png"));
}

TEST_F(History, OpenFolderCreatesItAndReportsTheShellsFailure) {
  HistoryStore store;
  fs::path opened;
  store.set_opener([&](const fs::path& p) { opened = p; return std::string(); });
  const Record ok = store.open_folder();
  EXPECT_EQ(ok, (Record{{"ok", true}, {"path", store.dir().string()}}));
  EXPECT_TRUE(fs::is_directory(store.dir()));
  EXPECT_EQ(opened, store.dir());

  store.set_opener([](const fs::path&) { return std::string("找不到 xdg-open，无法打开文件夹"); });
  EXPECT_EQ(store.open_folder(), (Record{{"ok", false}, {"error", "找不到 xdg-open，无法打开文件夹"}}));
}

#ifndef _WIN32
// Elsewhere than on Windows (where the system's shell opens the folder, and a test would open
// a window) the opener is a program found on the search path.
TEST_F(History, FileBrowserIsStartedWithTheFolderAsOneArgument) {
  fs::create_directories(root_ / "bin");
  testing::ScopedEnv path("PATH", (root_ / "bin").string());
  EXPECT_EQ(open_in_file_browser(root_), "找不到 xdg-open，无法打开文件夹");
  write_file(root_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + (root_ / "opened").string() + ".tmp'\n"
      "mv '" + (root_ / "opened").string() + ".tmp' '" + (root_ / "opened").string() + "'\n");
  fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  const fs::path odd = root_ / "a b\"; touch $c";
  set_env_text("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(open_in_file_browser(odd), "");
  for (int i = 0; i < 200 && !fs::exists(root_ / "opened"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(root_ / "opened"), "1|" + odd.string());
}
#endif

TEST_F(History, ConcurrentSavesOfOneEntryLeaveOneWholeRecord) {
  HistoryStore store;
  Record res = result_fixture("steady_120hz.json");
  res["hist_id"] = "20250114_093012";
  write_file(root_ / "shot.png", std::string(20000, 'i'));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each thread saves its own copy of the run: the helper writes the saved record back.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, mine = res]() mutable {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) save(store, mine, phone, root_ / "shot.png");
    });
  // A reader that lists while the saves run always sees a whole record.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      const Record items = store.list();
      for (const auto& item : items) EXPECT_EQ(item["avg_fps"], 119.95);
    }
  });
  go = true;
  for (auto& t : threads) t.join();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(store.dir())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ::testing::ElementsAre("20250114_093012.json", "20250114_093012.png"));
  EXPECT_EQ(Record::parse(read_file(store.json_path("20250114_093012")))["stats"], res["stats"]);
  EXPECT_EQ(read_file(store.png_path("20250114_093012")).size(), 20000u);
}

}  // namespace
}  // namespace corvane
