// Self-tests of the simulated phone: its adb against the real tool's forms, its shell, and
// its frames against the frame model.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "dumps.h"
#include "frame_model.h"
#include "scenario.h"

namespace corvane::phone_sim {
namespace {

const fs::path SCENARIOS = fs::path(CORVANE_SOURCE_DIR) / "tools/phone_sim/scenarios";
// Run as a separate program, so the tests see its exit code and its two output streams as a caller
// would.
const std::string ADB = std::string(CORVANE_BUILD_DIR) + "/phone_sim/adb";

// rc is the exit code, or -1 when the command was stopped by its time-out; the tests of slow and
// hanging commands look for that value.
struct Out {
  int rc = 0;
  std::string out, err;
};

// One scenario with a fresh state folder, and HOME/TMPDIR in a folder of its own.
class Sim {
 public:
  explicit Sim(const fs::path& scenario) : scenario_(scenario) { init(); }
  // A scenario written into the test's own folder (removed with it).
  static Sim from_json(const std::string& text) {
    // The empty path is a placeholder: the folder that will hold the file exists only after the
    // constructor has run init. The temporary stream closes at the end of its statement, so the
    // file is complete before adb reads it.
    Sim sim{fs::path()};
    sim.scenario_ = sim.home_ / "scenario.json";
    std::ofstream(sim.scenario_) << text;
    return sim;
  }
  // An empty home_ marks an object that was moved from and owns nothing. The state folder lies
  // inside home_ and goes with it, which also makes a refresher of this phone stop. The error_code
  // form keeps a failed removal from throwing out of a destructor.
  ~Sim() {
    if (home_.empty()) return;
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // A moved-from path has an unspecified value, so it is cleared explicitly. Otherwise the old
  // object's destructor could delete the folder that the new one now owns.
  Sim(Sim&& other) noexcept : scenario_(std::move(other.scenario_)), home_(std::move(other.home_)), state_(std::move(other.state_)) {
    other.home_.clear();
  }

  // The variables belong to the whole test process and are overwritten on each call, so two Sims
  // can take turns within a test. Calls from several threads would mix their scenarios.
  Out adb(const std::vector<std::string>& args, double timeout = 20) const {
    setenv("PHONE_SIM_SCENARIO", scenario_.c_str(), 1);
    setenv("PHONE_SIM_STATE", state_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    std::vector<std::string> argv = {ADB};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout_s = timeout;
    ProcessResult r = run_process(argv, o);
    return {r.status == ProcessResult::Status::timed_out ? -1 : r.exit_code, r.out, r.err};
  }
  // The line is passed as one argument, so quoting in it is left to the phone's shell. Without a
  // serial, adb itself has to pick the phone, which works when there is just one.
  Out shell(const std::string& line, const std::string& serial = "") const {
    if (serial.empty()) return adb({"shell", line});
    return adb({"-s", serial, "shell", line});
  }
  // Reads the scenario again and uses the same state folder as the adb runs, so the test's clock
  // and model can be compared with what the commands print. An index past the last phone throws.
  PhoneContext phone(size_t i = 0) const {
    Scenario s = load_scenario(scenario_);
    return phone_context(s, s.devices.at(i), state_);
  }
  const fs::path& home() const { return home_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // The process id separates test programs running at once, and the counter separates the Sims of
  // one program: the first two get names ending in _0 and _1. The state folder is only named here,
  // not created.
  void init() {
    home_ = fs::temp_directory_path() / ("phone_sim_home_" + std::to_string(getpid()) + "_" + std::to_string(counter()++));
    state_ = home_ / "state";
    fs::create_directories(home_);
  }
  fs::path scenario_, home_, state_;
};

// A final newline adds no empty element: "a\nb\n" gives two lines, while "a\n\n" gives "a" and an
// empty one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The render layer's name in a listing (Android 15 wraps lines in RequestedLayerState{…}).
std::string blast_layer(const std::string& listing) {
  for (const std::string& l : lines_of(listing))
    if (l.find("(BLAST)") != std::string::npos && l.find("SurfaceView[") != std::string::npos) {
      std::string name = l;
      // The prefix is 20 characters long, so the name runs from there up to " parentId=".
      // "RequestedLayerState{X(BLAST)#9 parentId=3" becomes "X(BLAST)#9".
      if (name.rfind("RequestedLayerState{", 0) == 0) name = name.substr(20, name.find(" parentId=") - 20);
      return name;
    }
  return {};
}

// Nothing is special inside single quotes but the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Looks for frame= in the nine lines after the layer's heading, a limit that keeps the search near
// that layer. The closing bracket in the pattern stops id 62 from matching 620. A missing layer or
// counter gives -1.
int64_t counter_in_dump(const std::string& dump, int id) {
  std::vector<std::string> ls = lines_of(dump);
  std::regex frame("frame=(\\d+)");
  for (size_t i = 0; i < ls.size(); ++i)
    if (ls[i].find("Layer [" + std::to_string(id) + "]") != std::string::npos) {
      for (size_t k = i + 1; k < ls.size() && k <= i + 9; ++k) {
        std::smatch m;
        if (std::regex_search(ls[k], m, frame)) return std::stoll(m[1]);
      }
      return -1;
    }
  return -1;
}

TEST(FrameModel, CounterGrowsBy360In3sAt120Hz) {
  Sim sim(SCENARIOS / "pixel8_a15_120hz.json");
  PhoneContext p = sim.phone();
  // A step of 0.73 s is 87.6 frames at 120 Hz, so successive windows begin at different points
  // within a frame. Each window should hold 3 × 120 = 360 frames, give or take the two at its
  // edges.
  for (double t0 = 0.5; t0 < 60; t0 += 0.73) {
    auto a = static_cast<int64_t>(t0 * 1e9);
    int64_t grown = p.model.counter_at(a + 3000000000LL) - p.model.counter_at(a);
    EXPECT_NEAR(static_cast<double>(grown), 360, 2) << "from " << t0 << " s";
  }
  // The dump prints the model's counter: read it twice, 3 s apart.
  std::string listing = sim.shell("dumpsys SurfaceFlinger --list").out;
  std::string layer = blast_layer(listing);
  ASSERT_FALSE(layer.empty()) << listing;
  // The sequence id follows the last '#', hence the search from the end.
  int id = std::stoi(layer.substr(layer.rfind('#') + 1));
  int64_t c[2];
  for (int k = 0; k < 2; ++k) {
    if (k) std::this_thread::sleep_for(std::chrono::seconds(3));
    // The dump is taken at an unknown moment between the two clock readings. As the counter does
    // not fall, its value must lie between the model's values at those readings.
    int64_t before = p.clock.model_now_ns();
    Out d = sim.shell("dumpsys SurfaceFlinger");
    int64_t after = p.clock.model_now_ns();
    ASSERT_EQ(d.rc, 0);
    c[k] = counter_in_dump(d.out, id);
    EXPECT_GE(c[k], p.model.counter_at(before));
    EXPECT_LE(c[k], p.model.counter_at(after));
  }
  // There is only a lower bound, 360 less the tolerance of 2, because the sleep is a minimum and
  // running the dump adds more time.
  EXPECT_GE(c[1] - c[0], 358);
}

TEST(FrameModel, JankBurstsMissesAndRateSteps) {
  FrameSpec s;
  s.fps = 60;
  // The display runs at 120 Hz from second 0 and at 60 Hz from second 10. Bursts fill the first
  // second of every five, so the 20 s examined contain four of them.
  s.refresh = {{0, 120}, {10, 60}};
  s.burst_every_s = 5;
  s.burst_len_s = 1;
  s.burst_extra = 3;
  FrameModel m(s);
  std::vector<Frame> f = m.frames_between(0, 20000000000LL);
  int late_in_burst = 0, late_outside = 0;
  for (size_t i = 1; i < f.size(); ++i) {
    ASSERT_GT(f[i].present_ns, f[i - 1].present_ns);
    double t = static_cast<double>(f[i].desired_ns) / 1e9;
    // The remainder gives the place within the five-second cycle: 10.5 s leaves 0.5 and lies in a
    // burst, 11.4 s leaves 1.4 and does not. The desired time is used since lateness moves only
    // the presentation.
    bool burst = std::fmod(t, 5.0) < 1.0;
    if (f[i].extra_vsyncs > 0) ++(burst ? late_in_burst : late_outside);
  }
  EXPECT_GT(late_in_burst, 60);
  EXPECT_LT(late_outside, late_in_burst / 4);
  // Before the step the display runs at 120 Hz, after it at 60 Hz.
  EXPECT_EQ(m.vsync_period_ns_at(5000000000LL), 8333333);
  // 1e9 / 60 is 16666666.67 ns. The period is cut to whole nanoseconds by default and rounded up
  // when the flag is set, as the next check shows.
  EXPECT_EQ(m.vsync_period_ns_at(15000000000LL), 16666666);
  EXPECT_EQ(period_for_hz(60, true), 16666667);
  // A 144 fps app on a 144 Hz display presents above 120 fps.
  FrameSpec fast;
  fast.fps = 144;
  fast.refresh = {{0, 144}};
  // Ten seconds at 144 frames each make 1440, where a cap at 120 would give 1200.
  EXPECT_NEAR(static_cast<double>(FrameModel(fast).presented_at(10000000000LL)), 1440, 2);
}

// A phone whose app ran before the scenario began has that history at its own pace: the
// frames before time 0 keep their cadence, none pile up at 0.
TEST(FrameModel, FramesBeforeTimeZeroKeepTheirPace) {
  FrameSpec s;
  s.fps = 60;
  s.refresh = {{0, 60}};
  s.start_s = -2;
  // The window covers two seconds before time 0 and one after, and 3 × 60 = 180 frames are
  // expected.
  const std::vector<Frame> f = FrameModel(s).frames_between(-2000000000LL, 1000000000LL);
  EXPECT_NEAR(static_cast<double>(f.size()), 180, 2);
  // Frames at 60 fps are about 16.7 ms apart. The bound of 8 ms is roughly half of that, so frames
  // crowded together at time 0 would fail it.
  for (size_t i = 1; i < f.size(); ++i) ASSERT_GT(f[i].present_ns - f[i - 1].present_ns, 8000000) << i;
}

TEST(PhoneSim, LatencyRowsAreTheModelsFrames) {
  Sim sim(SCENARIOS / "pixel8_a15_120hz.json");
  PhoneContext p = sim.phone();
  std::string layer = blast_layer(sim.shell("dumpsys SurfaceFlinger --list").out);
  int64_t before = p.clock.model_now_ns();
  // The layer's name contains brackets and parentheses, which the phone's shell would interpret if
  // they were not quoted.
  Out r = sim.shell("dumpsys SurfaceFlinger --latency " + quote(layer));
  int64_t after = p.clock.model_now_ns();
  ASSERT_EQ(r.rc, 0);
  std::vector<std::string> ls = lines_of(r.out);
  // One line with the refresh period is followed by 127 rows, which makes 128.
  ASSERT_GE(ls.size(), 128u);
  EXPECT_EQ(ls[0], "8333333");
  std::map<int64_t, Frame> by_ready;
  // The third column is a frame's ready time on the phone's clock, so it serves as the key. 127
  // frames at 120 Hz span about 1.06 s, well within the 3 s looked back, and the 100 ms added at
  // the end leave room beyond the second clock reading.
  for (const Frame& f : p.model.frames_between(before - 3000000000LL, after + 100000000)) by_ready[p.clock.phone_ns(f.ready_ns)] = f;
  int rows = 0;
  int64_t prev_index = -1;
  for (size_t i = 1; i < ls.size(); ++i) {
    if (ls[i].empty()) continue;
    int64_t a, b, c;
    ASSERT_EQ(std::sscanf(ls[i].c_str(), "%ld\t%ld\t%ld", &a, &b, &c), 3) << ls[i];
    ++rows;
    if (a == 0 && b == 0 && c == 0) continue;  // an empty slot of the frame tracker
    auto it = by_ready.find(c);
    ASSERT_NE(it, by_ready.end()) << "row " << ls[i] << " is no frame of the model";
    const Frame& f = it->second;
    EXPECT_EQ(a, p.clock.phone_ns(f.desired_ns));
    // The largest value stands for a frame not yet presented when the row was printed, so its
    // present time must be later than the clock reading taken before the command.
    if (b == INT64_MAX) {
      EXPECT_GT(f.present_ns, before);
    } else {
      EXPECT_EQ(b, p.clock.phone_ns(f.present_ns));
    }
    if (prev_index >= 0) {
      // Rows must follow each other without a gap or a repeat. All-zero rows were skipped above
      // and do not take part, though they count towards the 127.
      EXPECT_EQ(f.index, prev_index + 1);
    }
    prev_index = f.index;
    EXPECT_LE(f.latch_ns, after);
  }
  EXPECT_EQ(rows, 127);
  // The newest row is the newest frame SurfaceFlinger had taken by then.
  std::vector<Frame> newest = p.model.recent_frames(after, 1);
  // The command ran between the two readings, so its last frame can be neither newer than the
  // newest at the second nor older than the newest at the first.
  EXPECT_LE(prev_index, newest.at(0).index);
  EXPECT_GE(prev_index, p.model.recent_frames(before, 1).at(0).index);
}

TEST(PhoneSim, ShellSpecialLayerNameArrivesUnchangedOnlyWhenQuoted) {
  // The raw string leaves the backslashes to the JSON parser: \" becomes a quote, and \\n becomes
  // a backslash followed by n, not a line break.
  Sim sim = Sim::from_json(R"({"devices": [{"serial": "Q1", "android": 14,
      "foreground": {"package": "com.example.odd", "activity": "com.example.odd.Main'$HOME \"q\" \\n (x) *&|;", "kind": "view"},
      "display": {"peak_hz": 60}, "frames": {"fps": 60}}]})");
  std::string listing = sim.shell("dumpsys SurfaceFlinger --list").out;
  std::string layer;
  for (const std::string& l : lines_of(listing))
    if (l.rfind("com.example.odd/", 0) == 0) layer = l;
  // The number after '#' counts from 6200, the default layer_seq, since this scenario does not set
  // one.
  ASSERT_EQ(layer, "com.example.odd/com.example.odd.Main'$HOME \"q\" \\n (x) *&|;#" + std::to_string(6200 + 4)) << listing;
  Out quoted = sim.shell("dumpsys SurfaceFlinger --latency " + quote(layer));
  EXPECT_EQ(quoted.rc, 0);
  EXPECT_GE(lines_of(quoted.out).size(), 128u) << "quoted name did not reach dumpsys unchanged";
  // Unquoted, the lone apostrophe in the name opens a quoted string that never ends. The check
  // accepts a failing shell as well as a short answer, as against the 128 lines of a real match.
  Out bare = sim.shell("dumpsys SurfaceFlinger --latency " + layer);
  EXPECT_TRUE(bare.rc != 0 || lines_of(bare.out).size() < 8) << bare.out;
}

TEST(PhoneSim, DevicesListAndErrorTextsFollowAdb) {
  Sim sim(SCENARIOS / "two_phones_first_unauthorized.json");
  // The first command has to start the server, and that notice goes to stderr, so the list on
  // stdout stays exact. The next call finds the server running and prints no notice.
  Out first = sim.adb({"devices", "-l"});
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.err, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n");
  // The long form pads the serial to 22 characters and adds a space, while the plain form below
  // puts a tab after it.
  EXPECT_EQ(first.out,
            "List of devices attached\n"
            "4df798d76f98cf6d       unauthorized usb:1-1 transport_id:1\n"
            "RFCT70L7E8J            device usb:1-2 product:dm1qxxx model:SM_S911B device:dm1q transport_id:2\n\n");
  Out plain = sim.adb({"devices"});
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, "List of devices attached\n4df798d76f98cf6d\tunauthorized\nRFCT70L7E8J\tdevice\n\n");
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out, err;
  };
  // The two streams are compared separately because errors of push and pull appear on stdout here
  // and those of shell on stderr. A refused connect still exits with 0, so the text alone tells of
  // the failure. kill-server must stay last, as the checks after the loop expect a stopped server.
  const std::vector<Case> cases = {
      {{"shell", "echo hi"}, 1, "", "adb: more than one device/emulator\n"},
      {{"-s", "nope", "shell", "echo hi"}, 1, "", "adb: device 'nope' not found\n"},
      {{"-s", "4df798d76f98cf6d", "shell", "echo hi"}, 1, "",
       "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that seems "
       "wrong.\nOtherwise check for a confirmation dialog on your device.\n"},
      {{"push", "/etc/hostname", "/data/local/tmp/x"}, 1, "adb: error: failed to get feature set: more than one device/emulator\n", ""},
      {{"-s", "RFCT70L7E8J", "pull", "/data/local/tmp/none", "x"}, 1,
       "adb: error: failed to stat remote object '/data/local/tmp/none': No such file or directory\n", ""},
      {{"connect", "127.0.0.9:5555"}, 0, "failed to connect to '127.0.0.9:5555': Connection refused\n", ""},
      {{"connect", ":5555"}, 0, "no host in ':5555'\n", ""},
      {{"-s", "RFCT70L7E8J", "shell", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"bogus"}, 1, "", "adb: unknown command bogus\n"},
      {{"kill-server"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    Out r = sim.adb(c.args);
    std::string what = c.args.back();
    EXPECT_EQ(r.rc, c.rc) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // After kill-server the next command starts the server again and says so.
  EXPECT_EQ(sim.adb({"start-server"}).err, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n");
  EXPECT_EQ(sim.adb({"start-server"}).err, "");
}

TEST(PhoneSim, PushPullAndBackgroundJobsStayOnThePhone) {
  Sim sim(SCENARIOS / "pixel8_a15_120hz.json");
  fs::path local = sim.home() / "collect.sh";
  // The script is 41 bytes with its newline, the size that the push message must report. It writes
  // "collected" and a newline, hence the 10 bytes that stat prints.
  std::ofstream(local) << "echo collected > /data/local/tmp/out.txt\n";
  Out push = sim.adb({"push", local.string(), "/data/local/tmp/collect.sh"});
  EXPECT_EQ(push.rc, 0);
  EXPECT_TRUE(std::regex_match(push.out, std::regex(".*collect.sh: 1 file pushed, 0 skipped\\. [0-9.]+ MB/s \\(41 bytes in [0-9.]+s\\)\n")))
      << push.out;
  EXPECT_EQ(sim.shell("sh /data/local/tmp/collect.sh && stat -c %s /data/local/tmp/out.txt").out, "10\n");
  Out pull = sim.adb({"pull", "/data/local/tmp/out.txt", (sim.home() / "out.txt").string()});
  EXPECT_EQ(pull.rc, 0);
  std::ifstream in(sim.home() / "out.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "collected");
  // A detached phone process, and a host process of the same name: pkill on the phone
  // reaches only the phone's.
  pid_t host = fork();
  if (host == 0) {
    execlp("sleep", "sleep", "41", nullptr);
    // Reached only if the exec fails. Without it the child would go on and run the rest of the
    // tests a second time.
    _exit(127);
  }
  // With its output redirected, the job does not hold the command's pipes open after the shell
  // ends. $! prints its process id.
  Out started = sim.shell("nohup sleep 41 >/dev/null 2>&1 & echo $!");
  int phone_pid = std::atoi(started.out.c_str());
  ASSERT_GT(phone_pid, 0) << started.out << started.err;
  // (The bracket keeps the pattern from matching the shell's own command line.)
  EXPECT_EQ(sim.shell("pkill -f 'slee[p] 41'").rc, 0);
  bool gone = false;
  // pkill sends a signal and does not wait, so the process gets up to 50 × 50 ms = 2.5 s to end.
  // Its id can be looked up in the test's own /proc because the phone's shell gets no process id
  // namespace.
  for (int i = 0; i < 50 && !gone; ++i) {
    std::ifstream st("/proc/" + std::to_string(phone_pid) + "/stat");
    std::string stat;
    std::getline(st, stat);
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;  // gone, or a zombie not yet reaped
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the phone's process survived";
  EXPECT_EQ(kill(host, 0), 0) << "the host's process was hit";
  // Ends the host's sleep early and reaps it, so it does not linger after the test.
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
}

TEST(PhoneSim, NodesChangeOverTimeWithinOneCommand) {
  Sim sim(SCENARIOS / "oneplus_a14_dual_cell.json");
  Out r = sim.shell("for i in 1 2 3; do head -1 /proc/stat; cat /sys/class/thermal/thermal_zone1/temp; sleep 1.1; done");
  std::vector<std::string> ls = lines_of(r.out);
  ASSERT_EQ(ls.size(), 6u) << r.out << r.err;
  // Each round prints two lines, so entries 0 and 4 are the /proc/stat lines of the first and
  // third rounds, about 2.2 s apart. The difference must come from files renewed while the one
  // command is running.
  EXPECT_NE(ls[0], ls[4]) << "/proc/stat stood still";
  Out nodes = sim.shell("for d in /sys/class/power_supply/*; do echo \"$(basename $d):$(cat $d/type 2>/dev/null)\"; done; "
                        "cat /sys/class/kgsl/kgsl-3d0/gpubusy; ls -d /sys/devices/system/cpu/cpu[0-9]* | wc -l");
  EXPECT_EQ(nodes.rc, 0) << nodes.err;
  // The shell expands the pattern in sorted order, which puts battery directly before battery_2.
  EXPECT_TRUE(std::regex_search(nodes.out, std::regex("battery:Battery\nbattery_2:Battery\n"))) << nodes.out;
  EXPECT_TRUE(std::regex_search(nodes.out, std::regex("\n *[0-9]+ +[0-9]+\n8\n$"))) << nodes.out;
  // The temporary Sim lives until the end of this statement, so its folder is still there while
  // the command runs.
  Out no_gpu = Sim(SCENARIOS / "pixel7_a13_no_gpu_node.json").shell("cat /sys/class/kgsl/kgsl-3d0/gpubusy");
  EXPECT_NE(no_gpu.rc, 0);
}

TEST(PhoneSim, WifiPairingMdnsTcpipAndConnect) {
  Sim sim(SCENARIOS / "galaxy_s24_a15_wifi.json");
  const std::string usb = "R5CX10ABCDE";
  Out mdns = sim.adb({"mdns", "services"});
  ASSERT_EQ(mdns.rc, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mdns.out, m, std::regex("List of discovered mdns services\n(adb-R5CX10ABCDE-\\w{6})\t_adb-tls-connect\\._tcp\t127\\.0\\.0\\.2:37123\n")))
      << mdns.out;
  // The match refers to the text in mdns.out; this copy does not depend on it. The last six
  // characters of the name are taken from the output instead of being assumed.
  const std::string service = m[1];
  EXPECT_NE(mdns.out.find(service + "\t_adb-tls-pairing._tcp\t127.0.0.2:41234\n"), std::string::npos);
  struct Step {
    std::vector<std::string> args;
    int rc;
    std::string out;
  };
  // The steps build on each other and their order matters. The service name connects only after
  // the pairing with the right code, and port 5555 is refused until tcpip has been sent over USB.
  // An address without a port is taken as port 5555, so the same target is then reported as
  // already connected.
  const std::vector<Step> steps = {
      {{"connect", service}, 0, "failed to connect to " + service + "._adb-tls-connect._tcp\n"},
      {{"pair", "127.0.0.2:41234", "000000"}, 1, "Failed: Wrong password or connection was dropped.\n"},
      {{"pair", "127.0.0.2:9", "482915"}, 1, "Failed: Unable to start pairing client.\n"},
      {{"pair", "127.0.0.2:x", "482915"}, 1, "Failed to parse address for pairing: bad port number 'x' in '127.0.0.2:x'\n"},
      {{"pair", "127.0.0.2:41234", "482915"}, 0, "Successfully paired to 127.0.0.2:41234 [guid=" + service + "]\n"},
      {{"connect", service}, 0, "connected to " + service + "._adb-tls-connect._tcp\n"},
      {{"connect", "127.0.0.2"}, 0, "failed to connect to '127.0.0.2:5555': Connection refused\n"},
      {{"-s", usb, "tcpip", "5555"}, 0, "restarting in TCP mode port: 5555\n"},
      {{"connect", "127.0.0.2"}, 0, "connected to 127.0.0.2:5555\n"},
      {{"connect", "127.0.0.2:5555"}, 0, "already connected to 127.0.0.2:5555\n"},
      {{"-s", "127.0.0.2:5555", "shell", "getprop ro.serialno; ip -4 addr show wlan0 | grep inet"}, 0,
       usb + "\n    inet 127.0.0.2/24 brd 127.0.0.255 scope global wlan0\n"},
      {{"tcpip", "5555"}, 1, ""},  // three transports now: adb refuses to choose
  };
  for (const Step& st : steps) {
    Out r = sim.adb(st.args);
    EXPECT_EQ(r.rc, st.rc) << st.args.back();
    EXPECT_EQ(r.out, st.out) << st.args.back();
  }
  Out list = sim.adb({"devices", "-l"});
  // Transport ids follow the order of the successful connections, 1 for USB, 2 for the paired
  // service and 3 for TCP; the failed attempts used none. The service name is longer than the
  // padded column and gets a single space.
  EXPECT_EQ(list.out,
            "List of devices attached\n"
            "R5CX10ABCDE            device usb:1-4.2 product:e1sxeea model:SM_S921B device:e1s transport_id:1\n" +
                service + "._adb-tls-connect._tcp device product:e1sxeea model:SM_S921B device:e1s transport_id:2\n"
                "127.0.0.2:5555         device product:e1sxeea model:SM_S921B device:e1s transport_id:3\n\n");
  EXPECT_EQ(sim.adb({"disconnect", "127.0.0.2:5555"}).out, "disconnected 127.0.0.2:5555\n");
}

TEST(PhoneSim, PhoneGoesAwayAndAppLeavesTheForeground) {
  Sim gone = Sim::from_json(R"({"devices": [{"serial": "G1", "faults": {"gone_at_s": 1.0}}]})");
  EXPECT_EQ(gone.shell("echo here").out, "here\n");
  // Waiting 1.1 s passes the one-second mark of the scenario however quickly the first command
  // finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Out after = gone.shell("echo here");
  EXPECT_EQ(after.rc, 1);
  EXPECT_EQ(after.err, "adb: no devices/emulators found\n");
  EXPECT_EQ(gone.adb({"devices"}).out, "List of devices attached\n\n");

  Sim leaves = Sim::from_json(R"({"devices": [{"serial": "L1", "leave_at_s": 1.0,
      "foreground": {"package": "com.example.game", "activity": ".Main", "kind": "surfaceview"}}]})");
  const std::string focus = "dumpsys window 2>/dev/null | grep -m1 mFocusedApp";
  EXPECT_NE(leaves.shell(focus).out.find("com.example.game/.Main"), std::string::npos);
  EXPECT_NE(leaves.shell("dumpsys SurfaceFlinger --list").out.find("SurfaceView[com.example.game/"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_NE(leaves.shell(focus).out.find("com.google.android.apps.nexuslauncher/.NexusLauncherActivity"), std::string::npos);
  EXPECT_EQ(leaves.shell("dumpsys SurfaceFlinger --list").out.find("com.example.game"), std::string::npos);
}

TEST(PhoneSim, UnauthorizedPhoneIsAcceptedLater) {
  Sim sim = Sim::from_json(R"({"devices": [{"serial": "U1", "state": "unauthorized", "authorized_at_s": 1.0,
      "props": {"ro.product.model": "Pixel 6a"}}]})");
  EXPECT_EQ(sim.adb({"devices", "-l"}).out,
            "List of devices attached\nU1                     unauthorized usb:1-4.2 transport_id:1\n\n");
  EXPECT_EQ(sim.shell("echo here").rc, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The given model appears with its space turned into an underscore, while the product name,
  // which the scenario leaves out, comes from the defaults.
  EXPECT_NE(sim.adb({"devices", "-l"}).out.find("U1                     device usb:1-4.2 product:panther model:Pixel_6a"),
            std::string::npos);
  EXPECT_EQ(sim.shell("echo here").out, "here\n");
}

TEST(PhoneSim, FaultsAndHostVariants) {
  Sim slow(SCENARIOS / "slow_phone_a13.json");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.shell("echo ok").out, "ok\n");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.4);
  EXPECT_EQ(slow.adb({"shell", "dumpsys SurfaceFlinger"}, 1.5).rc, -1) << "the full dump should outlive a short time-out";
  EXPECT_EQ(slow.shell("dumpsys SurfaceFlinger --list | grep -c SurfaceView").out, "3\n");

  // A rule given as a plain string sets no byte count, so the first half of the output is kept.
  // The window dump matches no rule and still ends with its newline.
  Sim cut = Sim::from_json(R"({"devices": [{"serial": "T1", "faults": {"truncate": ["dumpsys SurfaceFlinger --list"]}}]})");
  Out whole = cut.shell("dumpsys window"), part = cut.shell("dumpsys SurfaceFlinger --list");
  EXPECT_EQ(whole.out.back(), '\n');
  EXPECT_NE(part.out.back(), '\n') << "a cut dump ends inside a line";
  Sim first_bytes = Sim::from_json(
      R"({"devices": [{"serial": "T1", "faults": {"truncate": [{"match": "--list", "bytes": 40}]}}]})");
  Sim plain = Sim::from_json(R"({"devices": [{"serial": "T1"}]})");
  // Both scenarios describe the same phone apart from the fault, so the cut listing must equal the
  // first 40 characters of the full one.
  EXPECT_EQ(first_bytes.shell("dumpsys SurfaceFlinger --list").out,
            plain.shell("dumpsys SurfaceFlinger --list").out.substr(0, 40));

  // A command that hangs from a model time on: answered before, never after (until killed).
  Sim wedged = Sim::from_json(
      R"({"devices": [{"serial": "T1", "faults": {"hang": [{"match": "dumpsys SurfaceFlinger --latency ", "from_s": 1}]}}]})");
  const std::string latency = "dumpsys SurfaceFlinger --latency 'SurfaceView[com.example.game/com.example.game.MainActivity](BLAST)#1'";
  EXPECT_EQ(wedged.adb({"shell", latency}, 5).rc, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(wedged.adb({"shell", latency}, 1.5).rc, -1);
  EXPECT_EQ(wedged.shell("dumpsys SurfaceFlinger --latency-clear").rc, 0);

  Sim win = Sim::from_json(R"({"host": "windows", "devices": []})");
  // Starting the server here takes up the daemon notice, so the next command's stderr holds the
  // error text alone.
  win.adb({"start-server"});
  Out none = win.shell("echo hi");
  EXPECT_EQ(none.err, "adb.exe: no devices/emulators found\n");
  EXPECT_EQ(win.adb({"connect", "127.0.0.5:5555"}).out,
            "cannot connect to 127.0.0.5:5555: No connection could be made because the target machine actively refused it. (10061)\n");
  Sim mac = Sim::from_json(R"({"host": "macos", "devices": [{"serial": "27211JEGR06194", "state": "unauthorized"}]})");
  EXPECT_EQ(mac.adb({"devices", "-l"}).out, "List of devices attached\n27211JEGR06194         unauthorized usb:17825792X transport_id:1\n\n");
}

// Every ready scenario answers in its Android version's forms.
TEST(PhoneSim, ReadyScenariosSpeakTheirVersion) {
  // Each entry of the folder is loaded as a scenario, so a new file is covered without a change
  // here, and one that is not a scenario fails the test.
  for (const auto& e : fs::directory_iterator(SCENARIOS)) {
    Scenario s = load_scenario(e.path());
    Sim sim(e.path());
    for (const Device& d : s.devices) {
      // Phones that are not ready or have slow commands are left out, since the checks below need
      // two prompt answers.
      if (d.state != "device" || !d.faults.slow.empty() || d.faults.slow_all_s > 0) continue;
      SCOPED_TRACE(e.path().filename().string() + " " + d.serial);
      Out list = sim.shell("dumpsys SurfaceFlinger --list", s.devices.size() > 1 ? d.serial : "");
      Out full = sim.shell("dumpsys SurfaceFlinger", s.devices.size() > 1 ? d.serial : "");
      ASSERT_EQ(list.rc, 0) << list.err;
      std::string first = lines_of(list.out).at(0);
      switch (d.android) {
        case 12:
          EXPECT_TRUE(first.rfind("Display 0 name=", 0) == 0 && first.substr(first.size() - 2) == "#0") << first;
          EXPECT_NE(full.out.find("+ BufferStateLayer ("), std::string::npos);
          // The rate is cut to a whole number before printing, so a peak of 120 is looked for as
          // "120.00fps".
          EXPECT_NE(full.out.find("refresh-rate              : " + std::to_string(static_cast<int>(d.peak_hz)) + ".00fps"), std::string::npos);
          break;
        case 13:
          EXPECT_TRUE(first.rfind("Display 0 name=", 0) == 0 && first.find("#2") != std::string::npos) << first;
          EXPECT_NE(full.out.find("activeModeId="), std::string::npos);
          break;
        case 14:
          EXPECT_NE(full.out.find("+ Layer ("), std::string::npos);
          // The bracketed form belongs to the default case below, so its absence here tells
          // version 14 from the later one.
          EXPECT_EQ(full.out.find("Layer ["), std::string::npos);
          break;
        default:
          EXPECT_EQ(first.rfind("RequestedLayerState{", 0), 0u) << first;
          EXPECT_NE(full.out.find("Layer ["), std::string::npos);
      }
      EXPECT_NE(full.out.find("GLES: "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane::phone_sim
