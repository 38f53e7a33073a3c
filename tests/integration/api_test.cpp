// The script API's dispatch table over a real engine (the simulated adb with no phone):
// arguments, defaults, absent answers and failures, as the page sees them.
#include "app/window/api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/engine/engine.h"
#include "engine_sim.h"

namespace corvane {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.adb_tool = (test::build_dir() / "phone_sim" / "adb").string();
    engine_ = std::make_unique<Engine>(config);
    table_ = api_table(*engine_);
  }

  Record call(const std::string& op, const Record& args = Record::array()) { return table_.at(op)(args); }

  test::SimPhone phone_{test::Scenario{{{"name", "no phone"}, {"devices", Record::array()}}}};
  std::unique_ptr<Engine> engine_;
  ApiTable table_;
};

TEST_F(ApiTest, OffersTheThirtyOperations) {
  std::vector<std::string> ops;
  for (const auto& [name, fn] : table_) ops.push_back(name);
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "auto_connect", "compare_runs", "connect", "connect_wifi", "connection", "devices", "export_csv",
                     "export_frames_csv", "force_stop", "frame_range", "frame_stats", "get_settings", "history_delete",
                     "history_folder", "history_image", "history_list", "history_record", "live", "mark", "one_click_wifi",
                     "pair_wifi", "phones", "render_report", "result", "set_dual", "set_dual_auto", "set_run_options",
                     "start_benchmark", "status", "stop_benchmark"}));
}

TEST_F(ApiTest, AnswersBeforeAnyPhoneOrRun) {
  struct Case { const char* op; Record args; Record want; };
  for (const auto& c : {
           Case{"devices", Record::array(), Record::array()},
           Case{"phones", Record::array(), Record::array()},
           Case{"connection", Record::array(), nullptr},
           Case{"result", Record::array(), nullptr},
           Case{"auto_connect", Record::array(), nullptr},
           Case{"live", Record::array(), {{"error", "未连接设备"}}},
           Case{"get_settings", Record::array(), {{"dual_cell", nullptr}, {"run_seconds", nullptr}, {"run_mode", nullptr}}},
           Case{"render_report", Record::array(), {{"ok", false}, {"error", "没有结果"}}},
           Case{"history_list", Record::array(), Record::array()},
           Case{"history_image", {"20260101_000000"}, {{"ok", false}, {"error", "图片不存在"}}},
           Case{"history_record", {"20260101_000000"}, {{"ok", false}, {"error", "记录不存在"}}},
           Case{"compare_runs", {"20260101_000000", "20260101_000001"},
                {{"ok", false}, {"error", "记录 20260101_000000 无法读取：记录不存在"}}},
           Case{"connect_wifi", {"  "}, {{"ok", false}, {"message", "请输入 IP:端口"}}},
           Case{"mark", {"战斗"}, {{"ok", false}, {"message", "当前没有进行中的测试"}}},
           Case{"frame_range", {nullptr, 0, 10, 800}, {{"ok", false}, {"message", "没有结果"}}},
           Case{"frame_range", {"20260101_000000", 0, 10, 800}, {{"ok", false}, {"message", "记录不存在"}}},
           Case{"frame_range", {nullptr, "0", 10, 800}, {{"ok", false}, {"message", "frame_range：参数须为数字"}}},
           Case{"frame_stats", {"../x", 0, 10}, {{"ok", false}, {"message", "记录不存在"}}},
           Case{"export_frames_csv", Record::array(), {{"ok", false}, {"message", "没有结果"}}},
       })
    EXPECT_EQ(call(c.op, c.args), c.want) << c.op;
  EXPECT_EQ(call("status")["running"], false);
}

TEST_F(ApiTest, ArgumentsTheOperationCannotTakeFailTheCall) {
  struct Case { const char* op; Record args; };
  for (const auto& c : {Case{"status", {1}}, Case{"connect", Record::array()}, Case{"connect", {42}},
                        Case{"pair_wifi", {"127.0.0.5:37100"}}, Case{"export_csv", Record::array()},
                        Case{"start_benchmark", {"ten"}}, Case{"start_benchmark", {10, true, "perfetto", 1}},
                        Case{"set_dual_auto", {nullptr}}, Case{"set_run_options", {60}}, Case{"mark", {3}},
                        Case{"frame_range", {nullptr, 0, 10}}, Case{"frame_stats", Record::array()},
                        Case{"set_run_options", {60, "sometimes"}}})
    EXPECT_THROW(call(c.op, c.args), std::exception) << c.op << " " << c.args;
  // The message names the operation, whose name was a temporary of the call.
  try {
    call("connect", {42});
    ADD_FAILURE() << "connect took a number";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "connect：参数 1 须为文本");
  }
  // A refused start changes nothing.
  EXPECT_EQ(call("status")["running"], false);
}

TEST_F(ApiTest, StartWithoutArgumentsBeginsARun) {
  EXPECT_EQ(call("start_benchmark"), (Record{{"ok", true}}));
  // No phone is attached: the run ends at once with its error.
  Record st;
  for (int i = 0; i < 300; ++i) {
    st = call("status");
    if (st["running"] == false) break;
    usleep(100000);
  }
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["phase"], "失败");
  EXPECT_TRUE(st["error"].is_string() && !st["error"].get<std::string>().empty()) << st;
  EXPECT_EQ(call("result"), nullptr);

  // With no run going a force stop is refused and the ended run's status stays as it was.
  const Record ended = call("status");
  EXPECT_EQ(call("force_stop"), (Record{{"ok", false}, {"message", "当前没有进行中的测试"}}));
  EXPECT_EQ(call("status"), ended);
}

// A run whose history folder cannot be made: the result the page reads keeps its data, claims
// no history entry and says which files could not be written.
TEST(ApiRun, UnwritableHistoryIsToldAndNoEntryClaimed) {
  test::SimPhone phone("pixel8_a15_120hz.json");
  std::ofstream(phone.home() / ".corvane") << "a file where the folder goes";
  EngineConfig config;
  config.adb_tool = (test::build_dir() / "phone_sim" / "adb").string();
  Engine engine(config);
  const ApiTable table = api_table(engine);
  const auto call = [&](const std::string& op, const Record& args = Record::array()) { return table.at(op)(args); };
  ASSERT_EQ(call("connect", {"38071FDJH00A7K"})["model"], "Pixel 8");
  ASSERT_EQ(call("start_benchmark", {3, false}), (Record{{"ok", true}}));
  ASSERT_TRUE(test::wait_for([&] { return call("status")["running"] == false; }, 90));
  const Record st = call("status");
  EXPECT_EQ(st["error"], nullptr) << st;
  EXPECT_EQ(st["phase"], "完成");
  Record res = call("result");
  ASSERT_TRUE(res.is_object());
  EXPECT_FALSE(res.contains("hist_id")) << res["save_errors"];
  EXPECT_GT(res["stats"]["frames"].get<long long>(), 100);
  ASSERT_TRUE(res.contains("save_errors"));
  EXPECT_EQ(res["save_errors"]["history"].get<std::string>().rfind("历史记录保存失败：", 0), 0u) << res["save_errors"];
  // The finalization comes after: the CSV in the history folder fails too, and says so.
  ASSERT_TRUE(test::wait_for([&] { return call("result")["save_errors"].contains("csv"); }, 60));
  res = call("result");
  EXPECT_FALSE(res.contains("hist_id"));
  EXPECT_FALSE(res.contains("csv_path"));
  EXPECT_EQ(call("history_list"), Record::array());
  // The data stays: the CSV can be exported elsewhere.
  const auto csv = phone.root() / "again.csv";
  EXPECT_EQ(call("export_csv", {csv.string()}), (Record{{"ok", true}, {"path", csv.string()}}));
}

}  // namespace
}  // namespace corvane
