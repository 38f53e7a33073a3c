#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/results/history.h"
#include "app/results/page_output.h"
#include "base/log.h"
#include "fixture.h"
#include "scratch.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane {
namespace {

using testing::read_file;

// Home and temporary folder in one fresh folder for the test's lifetime.
class FreshHome : public ::testing::Test {
 protected:
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  corvane::testing::ScratchDir scratch{"corvane-home-"};
  const fs::path& dir = scratch.path();
  corvane::testing::ScopedUserFolders folders{dir, dir};
};

using Settings_ = FreshHome;

// The log's line end: the system's own, so that Notepad shows its lines.
#ifdef _WIN32
const std::string EOL = "\r\n";
#else
const std::string EOL = "\n";
#endif

TEST_F(Settings_, PathsFollowTheHomeDirectory) {
  EXPECT_EQ(settings_path(), dir / ".corvane.json");
  EXPECT_EQ(history_dir(), dir / ".corvane" / "history");
  EXPECT_EQ(HistoryStore().json_path("20260101_120000"), dir / ".corvane" / "history" / "20260101_120000.json");
  EXPECT_EQ(HistoryStore().png_path("20260101_120000"), dir / ".corvane" / "history" / "20260101_120000.png");
  EXPECT_EQ(log_path(), dir / "corvane.log");
}

// The page's files stay in a page folder that the program can write (the probe leaves
// nothing behind) and go to .corvane/ui in the home directory otherwise (here a page folder
// that cannot hold files, as a read-only one under Program Files cannot).
TEST_F(Settings_, PageFilesGoWhereTheProgramMayWrite) {
  const fs::path ui = dir / "program" / "ui";
  fs::create_directories(ui);
  EXPECT_EQ(page_output_dir(ui, dir), ui);
  EXPECT_TRUE(fs::is_empty(ui));
  write(dir / "locked", "");
  EXPECT_EQ(page_output_dir(dir / "locked", dir), dir / ".corvane" / "ui");
  EXPECT_TRUE(fs::is_directory(dir / ".corvane" / "ui"));
}

TEST_F(Settings_, UnusableFilesReadAsEmpty) {
  EXPECT_EQ(load_cfg(), Settings::object());  // missing
  for (const char* text : {"[1, 2]", "42", "{\"a\": ", "", "\xff\xfe{}", "null"}) {
    write(settings_path(), text);
    EXPECT_EQ(load_cfg(), Settings::object()) << text;
  }
  update_cfg([](Settings& s) { s["dual_cell"] = true; });
  EXPECT_EQ(read_file(settings_path()), "{\"dual_cell\": true}");
}

// A settings file that is there but is no JSON object within the limits is kept beside the
// document before the defaults are used, and said once to the page and in the log.
TEST_F(Settings_, BrokenFilesAreKeptBesideWithANotice) {
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case { const char* what; std::string text; };
  for (const auto& c : {Case{"100,000 nested arrays", arrays(100000)}, Case{"65 levels", "{\"a\": " + arrays(64) + "}"},
                        Case{"broken text", "{\"a\": "}, Case{"a list", "[1, 2]"}, Case{"empty", ""},
                        Case{"over 1 MiB", "{\"a\": \"" + std::string(1 << 20, 'x') + "\"}"}}) {
    write(settings_path(), c.text);
    EXPECT_EQ(load_cfg(), Settings::object()) << c.what;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".corvane.json.broken-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_EQ(read_file(kept[0]), c.text) << c.what;
    EXPECT_FALSE(fs::exists(settings_path())) << c.what;
    fs::remove(kept[0]);
    EXPECT_NE(take_settings_notice().find("已损坏，已另存为 " + kept[0].string()), std::string::npos) << c.what;
    EXPECT_EQ(take_settings_notice(), "") << c.what;
  }
  EXPECT_NE(read_file(log_path()).find("settings: 设置文件 " + settings_path().string() + " 已损坏"), std::string::npos);
  // 64 levels are still a document; a missing file is no breakage.
  write(settings_path(), "{\"ft\": " + arrays(63) + "}");
  EXPECT_TRUE(load_cfg()["ft"].is_array());
  fs::remove(settings_path());
  EXPECT_EQ(load_cfg(), Settings::object());
  EXPECT_EQ(take_settings_notice(), "");
}

#ifndef _WIN32
TEST_F(Settings_, AFifoInPlaceOfTheFileNeverBlocks) {
  ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
  EXPECT_EQ(load_cfg(), Settings::object());
  EXPECT_EQ(take_settings_notice(), "");  // not ours to move aside
}
#endif

TEST_F(Settings_, ExactBytesAndOtherKeysKept) {
  write(settings_path(), R"({"dual_cell": false, "ft": {"R5CT1": true}, "addr": "192.168.1.5", "port": 5555})");
  update_cfg([](Settings& s) { s["addr"] = "手机 192.168.1.6"; });
  EXPECT_EQ(read_file(settings_path()),
            "{\"dual_cell\": false, \"ft\": {\"R5CT1\": true}, \"addr\": \"手机 192.168.1.6\", \"port\": 5555}");
  EXPECT_EQ(load_cfg()["addr"], "手机 192.168.1.6");
  EXPECT_EQ(load_cfg()["port"], 5555);
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(Settings_, FailedSaveLeavesNothingBehind) {
  // A folder in the way of the document: the rename fails, nothing is thrown and the
  // temporary file is removed.
  EXPECT_TRUE(save_cfg(Settings{{"port", 1}}));
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  EXPECT_FALSE(save_cfg(Settings{{"port", 2}}));
  EXPECT_FALSE(update_cfg([](Settings& s) { s["port"] = 3; }));
  EXPECT_TRUE(fs::is_directory(settings_path()));
  EXPECT_EQ(load_cfg(), Settings::object());
  // The folder and the log line that tells of the failure; no temporary file.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".corvane.json", "corvane.log"}));
  EXPECT_NE(read_file(log_path()).find("settings save failed: "), std::string::npos);
}

TEST_F(Settings_, ConcurrentChangesLoseNoKey) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        update_cfg([&](Settings& s) { s["ft"]["dev" + std::to_string(t) + "_" + std::to_string(i)] = true; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_cfg()["ft"].size(), 100u);
}

TEST_F(Settings_, LogEntriesStayWholeLines) {
  log("first line\nsecond line");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log("thread " + std::to_string(t) + " " + std::string(300, 'x'));
    });
  for (auto& th : threads) th.join();
  const auto text = read_file(log_path());
  std::vector<std::string> rows;
  for (size_t pos = 0; pos < text.size();) {
    const auto end = text.find(EOL, pos);
    rows.push_back(text.substr(pos, end - pos));
    pos = end + EOL.size();
  }
  ASSERT_EQ(rows.size(), 202u);
  EXPECT_EQ(rows[0].size(), 20 + std::string("first line").size());
  EXPECT_EQ(rows[0].substr(4, 1), "-");
  EXPECT_EQ(rows[0].substr(19), " first line");
  EXPECT_EQ(rows[1], "second line");
  for (size_t i = 2; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].size(), 20 + 9 + 300u) << rows[i];
    EXPECT_EQ(rows[i].back(), 'x');
  }
}

#ifndef _WIN32
// Links and permission bits as POSIX has them.
TEST_F(Settings_, LogNeverFollowsALinkAndIsTheOwnersOnly) {
  // A link planted where the log goes: the file it points at is left as it was.
  write(dir / "victim", "theirs");
  fs::create_symlink(dir / "victim", log_path());
  log("entry");
  EXPECT_EQ(read_file(dir / "victim"), "theirs");
  fs::remove(log_path());
  log("entry");
  EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(Settings_, LogRotatesAtItsLimit) {
  // At 10 MB the log moves to corvane.log.1 (one old file kept) and starts again.
  const std::string full(LOG_ROTATE_BYTES - 10, 'o');
  write(log_path(), full);
  log("fits");  // just over the limit with this entry: rotated first
  EXPECT_EQ(read_file(dir / "corvane.log.1"), full);
  EXPECT_NE(read_file(log_path()).find(" fits"), std::string::npos);
  write(log_path(), full);
  log("again");
  EXPECT_EQ(read_file(dir / "corvane.log.1"), full);
  EXPECT_EQ(fs::file_size(log_path()), 20u + 5 + EOL.size());
}

}  // namespace
}  // namespace corvane
