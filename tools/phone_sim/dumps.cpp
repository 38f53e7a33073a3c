/*
 * Produces the text that a phone's dumpsys services would print at a given model time, in the
 * wording of its Android version and vendor. Each function builds its answer afresh from the
 * PhoneContext and the time, and keeps nothing between calls. The SurfaceFlinger texts all rest on
 * layers_at(), so a layer name read from the list can be looked up in the latency dump for the
 * same moment. Window and activity dumps take the app from front_app(), and refresh rates come
 * from the phone's model, which keeps the services in agreement with one another.
 */
#include "dumps.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

#include "phone_state.h"

namespace corvane::phone_sim {

namespace {

// Makes a seven-digit hex id from a key, in place of the object addresses a real phone prints. The
// mask keeps 28 bits, which is seven hex digits, and %07 fills up with zeros. Equal keys give
// equal ids, so one object carries the same id in different dumps; std::hash promises this only
// within one run of the program.
std::string hex7(const std::string& key) {
  char b[16];
  std::snprintf(b, sizeof b, "%07zx", std::hash<std::string>{}(key) & 0xfffffff);
  return b;
}

std::string f2(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// Rates as Java prints a float: 120.00001, 60.000004, 90.0.
std::string java_float(double hz) {
  // Common rates are matched within 0.01 Hz, so that a computed rate just beside 120 still gets
  // the float text.
  if (std::fabs(hz - 120) < 0.01) return "120.00001";
  if (std::fabs(hz - 60) < 0.01) return "60.000004";
  if (std::fabs(hz - 90) < 0.01) return "90.0";
  if (std::fabs(hz - 144) < 0.01) return "144.00002";
  if (std::fabs(hz - 30) < 0.01) return "30.000002";
  char b[32];
  // Other rates get one decimal: 165 becomes "165.0".
  std::snprintf(b, sizeof b, "%.1f", hz);
  return b;
}

// The title of an app's window, which is also the name of its buffer layer. Samsung adds "$_" and
// a process id, and the launcher gets one that is 7000 lower: with app_pid 12345 the launcher's
// title ends in "$_5345".
std::string window_title(const Device& d, const App& a) {
  std::string t = a.package + "/" + a.activity;
  if (d.vendor == "samsung") t += "$_" + std::to_string(d.app_pid + (a.kind == "launcher" ? -7000 : 0));
  return t;
}

// Writes an app's activity record, either for the window and activity dumps or, with layer_name,
// as the name of a layer. The id depends only on the package, so a reader can match the focused
// activity with its layer.
std::string activity_record(const Device& d, const App& a, int task, bool layer_name) {
  std::string hex = hex7(a.package + "ar");
  // The remainder plus the offset gives a decimal number that always has nine digits, from
  // 100000000 to 999999999.
  if (d.vendor == "xiaomi" && d.android >= 14) hex = std::to_string(std::hash<std::string>{}(a.package) % 900000000 + 100000000);
  // The opening brace stays open here, and each return below decides how it is closed.
  std::string base = "ActivityRecord{" + hex + " u0 " + short_component(a);
  if (!layer_name) return base + " t" + std::to_string(task) + "}";
  // The layer of an activity record is named differently per build.
  if (d.vendor == "xiaomi") return base + "} t" + std::to_string(task) + "}";
  if (d.android == 13) return base + "}";
  // Here the layer name ends without a closing brace, so code that reads these names cannot count
  // on one.
  return base;
}

// The frame period in nanoseconds for the rate in force at model time t.
int period_ns(const PhoneContext& p, int64_t t) {
  return static_cast<int>(period_for_hz(p.model.refresh_hz_at(t), p.device.period_round_up));
}

}  // namespace

// Shortens an activity that lies inside its package: com.a and com.a.Main give com.a/.Main. The
// dot is part of the comparison, so com.ab.Main is not shortened for com.a, and an activity from
// another package keeps its full name.
std::string short_component(const App& app) {
  if (app.activity.rfind(app.package + ".", 0) == 0) return app.package + "/" + app.activity.substr(app.package.size());
  return app.package + "/" + app.activity;
}

// Returns a reference into d, so d must outlive the result.
const App& front_app(const Device& d, int64_t model_ns) {
  return app_in_front(d, model_ns) ? d.foreground : d.launcher;
}

// Builds the whole layer tree for one moment, parents before children, with the launcher and a
// background app always present and the foreground app only while it is in front. Flags on the
// layers tell the other dumps which one receives the app's frames.
std::vector<Layer> layers_at(const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  const bool ids = d.android >= 13;
  // Ids count up from 2 and jump twice further down, once for the foreground app and once for the
  // system UI.
  int seq = 2;
  std::vector<Layer> out;
  // Adds a layer and returns its id, which the following calls pass as parent.
  auto add = [&](const std::string& name, int parent, const std::string& type, int id = 0) {
    Layer l;
    l.id = id ? id : seq++;
    // From Android 13 on the name ends in the layer's id; before that it ends in #0 for every
    // layer.
    l.name = name + "#" + std::to_string(ids ? l.id : 0);
    l.parent = parent;
    l.type = type;
    out.push_back(l);
    return l.id;
  };
  const std::string display_name = d.vendor == "xiaomi" ? "内置屏幕" : "Built-in Screen";
  int disp = add("Display 0 name=\"" + display_name + "\"", -1, "Container");
  int mag = add("WindowedMagnification:0:31", disp, "Container");
  int cut = add("HideDisplayCutout:0:14", mag, "Container");
  int one = add("OneHanded:0:14", cut, "Container");
  int full = add("FullscreenMagnification:0:12", one, "Container");
  int leaf = add("Leaf:0:1", full, "Container");
  int wtok = add("WallpaperWindowToken{" + hex7("wp") + " token=android.os.Binder@" + hex7("wpb") + "}", leaf, "Container");
  std::string wp = d.vendor == "xiaomi" ? "com.miui.miwallpaper.wallpaperservice.ImageWallpaper"
                                        : "com.android.systemui.wallpapers.ImageWallpaper";
  int wwin = add(hex7("wpw") + " " + wp, wtok, "Container");
  add(wp, wwin, "Buffer");
  int tda = add("DefaultTaskDisplayArea", one, "Container");
  // Launcher task at the bottom.
  int home = add("Task=1", tda, "Container");
  int ltask = add("Task=" + std::to_string(d.vendor == "xiaomi" ? 2 : 8), home, "Container");
  const App& L = d.launcher;
  int lar = add(activity_record(d, L, 8, true), ltask, "Container");
  int lwin = add(hex7(L.package + "w") + " " + window_title(d, L), lar, "Container");
  int lbuf = add(window_title(d, L), lwin, "Buffer");
  // Decides which layer is marked as receiving frames: the app's, or the launcher's buffer if the
  // app is not in front.
  bool front = app_in_front(d, t);
  // A chat app in the background, so that package matching has something to skip.
  int btask = add("Task=" + std::to_string(d.android >= 13 ? 7810 : 93), tda, "Container");
  App chat{"com.tencent.mm", "com.tencent.mm.ui.LauncherUI", "view"};
  int bar = add(activity_record(d, chat, 93, true), btask, "Container");
  int bwin = add(hex7("mmw") + " " + window_title(d, chat), bar, "Container");
  add(window_title(d, chat), bwin, "Buffer");
  // The foreground app.
  const App& A = d.foreground;
  int app_id = -1;
  if (A.kind != "launcher" && front) {
    // The app's ids start at the scenario's layer_seq, so a scenario fixes the number in its layer
    // names. The layers above have used 2 to 20, so layer_seq must be greater than 20 for the ids
    // to stay unique.
    seq = d.layer_seq;
    int task = add("Task=" + std::to_string(d.android >= 13 ? 7879 : 107), tda, "Container");
    if (d.android >= 13) add(hex7(A.package + "sink") + " ActivityRecordInputSink " + short_component(A), task, "Container");
    int ar = add(activity_record(d, A, 107, true), task, "Container");
    int win = add(hex7(A.package + "w") + " " + window_title(d, A), ar, "Container");
    // A SurfaceView app draws into a layer of its own. The frames belong to the (BLAST) buffer,
    // while the window's buffer exists but shows no frames, so a reader that picks the layer by
    // window title gets only zeros.
    if (A.kind == "surfaceview") {
      std::string sv = A.package + "/" + A.activity;
      // From Android 14 on the SurfaceView names carry "@0", and the container has an id in front.
      bool newer = d.android >= 14;
      std::string at = newer ? "@0" : "";
      add("Bounds for - " + sv + (newer ? "@0" : ""), win, "Container");
      int svc = add((newer ? hex7(sv) + " " : "") + "SurfaceView[" + sv + "]" + at, win, "Container");
      // out.back() is the layer just added, so each flag has to be set before the next add().
      out.back().zero_rows = true;
      int blast = add("SurfaceView[" + sv + "]" + at + "(BLAST)", svc, "Buffer");
      out.back().app_frames = true;
      app_id = blast;
      add("Background for SurfaceView[" + sv + "]" + at, win, "Effect");
      out.back().zero_rows = true;
      add(window_title(d, A), win, "Buffer");
      out.back().zero_rows = true;
    } else {
      app_id = add(window_title(d, A), win, "Buffer");
      out.back().app_frames = true;
    }
  } else {
    // With no app in front, or with a launcher as the foreground app, the launcher's window buffer
    // receives the frames.
    for (Layer& l : out)
      if (l.id == lbuf) l.app_frames = true;
  }
  (void)app_id;
  // The same uid that window_dump() prints as mOwnerUid.
  for (Layer& l : out)
    if (l.app_frames || l.zero_rows) l.uid = 10234;
  // System UI on top.
  seq = std::max(seq, d.layer_seq + 40);
  int above = add("Leaf:15:15", disp, "Container");
  std::string sb = d.vendor == "samsung" ? "StatusBar$_" + std::to_string(d.app_pid - 7400) : "StatusBar";
  int sbt = add("WindowToken{" + hex7("sbt") + " type=2000 android.os.BinderProxy@" + hex7("sbp") + "}", above, "Container");
  int sbw = add(hex7("sbw") + " " + sb, sbt, "Container");
  add(sb, sbw, "Buffer");
  int nb = add(hex7("nbw") + " NavigationBar0", above, "Container");
  add("NavigationBar0", nb, "Buffer");
  add("ScreenDecorOverlay", above, "Buffer");
  add("ScreenDecorOverlayBottom", above, "Buffer");
  add("Dim layer", tda, "Effect");
  return out;
}

// The layer list. Up to Android 14 a line is the bare name; from 15 on the name is wrapped in
// RequestedLayerState{…} with its parent id, and the list ends with an empty line.
std::string sf_list(const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  std::ostringstream o;
  for (const Layer& l : layers_at(phone, t)) {
    if (d.android >= 15) {
      o << "RequestedLayerState{" << l.name << " parentId=" << l.parent;
      if (l.type == "Effect") o << " z=-2147483648";
      o << "}\n";
    } else {
      o << l.name << "\n";
    }
  }
  if (d.android >= 15) o << "\n";
  return o.str();
}

// The frame times of one layer: the refresh period on the first line, then 127 rows of desired,
// present and ready time. The name must match in full, including its #number.
std::string sf_latency(const PhoneContext& phone, int64_t t, const std::string& name) {
  const Device& d = phone.device;
  std::ostringstream o;
  o << period_ns(phone, t) << "\n";
  const Layer* hit = nullptr;
  std::vector<Layer> layers = layers_at(phone, t);
  for (const Layer& l : layers)
    if (l.name == name) hit = &l;
  // An unknown layer gives the period line alone. Layers that exist but receive no app frames get
  // rows of zeros.
  if (!hit) return o.str();
  const int rows = 127;  // the frame tracker keeps 128 records and prints all but the newest slot
  // The scenario's latency setting selects the answer for the app's layer: "ok" gives real frames,
  // "empty" only the period line, and any other value rows of zeros.
  bool frames = hit->app_frames && d.latency == "ok";
  if (hit->app_frames && d.latency == "empty") return o.str();
  std::vector<Frame> recent;
  if (frames) recent = phone.model.recent_frames(t, rows);
  char line[96];
  // Missing frames are filled with zero rows ahead of the real ones, so the count stays at 127:
  // with 3 recent frames there are 124 zero rows first.
  for (int i = 0; i < rows - static_cast<int>(recent.size()); ++i) o << "0\t0\t0\n";
  for (const Frame& f : recent) {
    // A frame whose present time is still to come is printed with the largest 64-bit number, so
    // readers must not take that for a time. All real times are converted from the model's clock
    // to the phone's.
    int64_t present = f.present_ns <= t ? phone.clock.phone_ns(f.present_ns) : INT64_MAX;
    std::snprintf(line, sizeof line, "%" PRId64 "\t%" PRId64 "\t%" PRId64 "\n", phone.clock.phone_ns(f.desired_ns),
                  present, phone.clock.phone_ns(f.ready_ns));
    o << line;
  }
  o << "\n";
  return o.str();
}

namespace {

// The opening part of the full dump. Most of it is fixed text; the times per refresh rate and the
// vsync figures follow the phone.
void sf_header(std::ostringstream& o, const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  double hz = phone.model.refresh_hz_at(t);
  o << "Build configuration: [sf PRESENT_TIME_OFFSET=0 FORCE_HWC_FOR_RBG_TO_YUV=1 MAX_VIRT_DISPLAY_DIM=4096 "
       "RUNNING_WITHOUT_SYNC_FRAMEWORK=0 NUM_FRAMEBUFFER_SURFACE_BUFFERS=3]\n\n";
  o << "Display identification data:\nDisplay 4619827677550801152 (HWC display 0): port=0 pnpId=QCM displayName=\"\"\n\n";
  o << "Wide-Color information:\nDevice supports wide color: 1\nDevice uses color management: 1\nDisplayColorSetting: Managed\n"
       "Display 4619827677550801152 color modes:\n    ColorMode::NATIVE (0)\n    ColorMode::SRGB (7)\n    ColorMode::DISPLAY_P3 (9)\n"
       "    Current color mode: ColorMode::SRGB (7)\n\n";
  o << "Sync configuration: [using: EGL_ANDROID_native_fence_sync EGL_KHR_wait_sync]\n\n";
  o << "Scheduler:\nFeatures\n    PresentFences=true\n    KernelIdleTimer=false\n    ContentDetection=true\n\n";
  o << "Policy\n    pacesetterDisplayId=4619827677550801152\n    layerHistory={size=38, active=2}\n    touchTimer=300 ms\n"
       "    displayPowerTimer=nullopt\n\nFrameRateOverrides=none\n\n";
  // Time in state per rate.
  double secs = d.uptime_s + static_cast<double>(t) / 1e9;
  // Turns seconds into days and a clock time: 90061.5 s becomes "1d01:01:01.500".
  auto span = [](double s) {
    char b[48];
    auto ms = static_cast<int64_t>(s * 1000);
    std::snprintf(b, sizeof b, "%lldd%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 86400000),
                  static_cast<long long>(ms / 3600000 % 24), static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return std::string(b);
  };
  // The uptime is split by fixed shares: 61 % screen off, 27 % for the first mode, and an equal
  // part of 12 % for each further mode. With three modes these get 4 % each, and the shares add up
  // to 96 %, so the listed times stay below the uptime.
  o << "ScreenOff: " << span(secs * 0.61) << "\n";
  for (size_t i = 0; i < d.modes.size(); ++i) {
    double share = i == 0 ? 0.27 : 0.12 / static_cast<double>(d.modes.size());
    o << f2(d.modes[i]) << (d.android == 12 ? "fps: " : " Hz: ") << span(secs * share) << "\n";
  }
  // The durations are derived from the period: 8333333 ns gives an SF duration of 7333333 ns, one
  // millisecond less.
  int64_t p = period_for_hz(hz, d.period_round_up);
  char b[512];
  std::snprintf(b, sizeof b,
                "\n           app phase:      1000000 ns\t         SF phase:      1000000 ns\n"
                "           app duration: %9lld ns\t         SF duration: %9lld ns\n"
                "         present offset:         0 ns\t        VSYNC period: %9lld ns\n\n",
                static_cast<long long>(p), static_cast<long long>(p - 1000000), static_cast<long long>(p));
  o << b;
}

// Describes the display and its modes. Android 12 has a layout of its own and returns early; later
// versions share one layout that differs in the active mode line and the mode fields.
void display_block(std::ostringstream& o, const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  double hz = phone.model.refresh_hz_at(t);
  if (d.android == 12) {
    // Android 12 prints the mode policy and the current mode ahead of the display devices.
    size_t cur = 0;
    // The active mode is the one within 0.5 Hz of the current rate. If none is that close, mode 0
    // is named while the printed rate remains the real one.
    for (size_t i = 0; i < d.modes.size(); ++i)
      if (std::fabs(d.modes[i] - hz) < 0.5) cur = i;
    auto mode = [&](size_t i) {
      return "{id=" + std::to_string(i) + ", hwcId=" + std::to_string(i) + ", fps=" + f2(d.modes[i]) + ", width=" +
             std::to_string(d.width) + ", height=" + std::to_string(d.height) + " group=0}";
    };
    o << "DesiredDisplayModeSpecs (DisplayManager): default mode ID: 0, allowGroupSwitching = 0, primary range: [0.00fps "
      << f2(d.peak_hz) << "fps], app request range: [0.00fps inffps]\n\nCurrent mode: " << mode(cur) << "\nRefresh rates:\n";
    for (size_t i = 0; i < d.modes.size(); ++i) o << "\t" << mode(i) << "\n";
    o << "Supports Frame Rate Override: yes\nDisplays (1 entries)\n+ DisplayDevice{4619827677550801152, internal, primary, \"\"}\n"
      << "   powerMode=On (2)\n   activeMode={id=" << cur << ", hwcId=" << cur << ", width=" << d.width << ", height=" << d.height
      << ", refreshRate=" << f2(hz) << "fps, dpiX=411.89, dpiY=413.28, group=0}\n   supportedModes=\n";
    for (size_t i = 0; i < d.modes.size(); ++i)
      o << "     {id=" << i << ", hwcId=" << i << ", width=" << d.width << ", height=" << d.height << ", refreshRate=" << f2(d.modes[i])
        << "fps, dpiX=411.89, dpiY=413.28, group=0}\n";
    o << "   deviceProductInfo={name=, manufacturerPnpId=QCM, productId=1, manufactureWeek=255, manufactureYear=2021, relativeAddress=[]}\n";
    return;
  }
  o << "Displays (1 entries)\nDisplay 4619827677550801152\n    connectionType=Internal\n    colorModes=\n"
       "        ColorMode::NATIVE\n        ColorMode::SRGB\n        ColorMode::DISPLAY_P3\n"
       "    deviceProductInfo={name=\"\", manufacturerPnpId=QCM, productId=1, manufactureWeek=255, manufactureYear=2021, relativeAddress=[]}\n"
       "    name=\"\"\n    powerMode=On\n";
  std::string res = std::to_string(d.width) + "x" + std::to_string(d.height);
  int active_id = 0;
  for (size_t i = 0; i < d.modes.size(); ++i)
    if (std::fabs(d.modes[i] - hz) < 0.5) active_id = static_cast<int>(i);
  // Android 13 names only the active mode's id, so a reader has to look the rate up in the mode
  // list below. Android 14 prints the rate twice, and newer versions nest it once more.
  if (d.android == 13) {
    o << "    activeModeId=" << active_id << "\n";
  } else if (d.android == 14) {
    o << "    activeMode=" << f2(hz) << " Hz (" << f2(hz) << " Hz)\n";
  } else {
    o << "    activeMode=" << f2(hz) << " Hz (" << f2(hz) << " Hz(" << f2(hz) << " Hz))\n";
  }
  o << "    displayModes=\n";
  for (size_t i = 0; i < d.modes.size(); ++i) {
    o << "        {id=" << i << ", hwcId=" << i << ", resolution=" << res;
    // From Android 15 on the field is called vsyncRate instead of refreshRate.
    if (d.android >= 15)
      o << ", vsyncRate=" << f2(d.modes[i]) << " Hz, dpi=411.89x413.28, group=0, vrrConfig=N/A}\n";
    else
      o << ", refreshRate=" << f2(d.modes[i]) << (d.android == 12 ? "fps" : " Hz") << ", dpi=411.89x413.28, group=0}\n";
  }
  o << "    displayManagerPolicy={defaultModeId=0, allowGroupSwitching=false, primaryRanges={physical=[0.00 Hz, inf Hz], "
       "render=[0.00 Hz, "
    << f2(d.peak_hz) << " Hz]}, appRequestRanges={physical=[0.00 Hz, inf Hz], render=[0.00 Hz, inf Hz]}}\n"
    << "    frameRateOverrideConfig=Enabled\n    idleTimer=\n        interval=nullopt\n        controller=Platform\n\n";
}

// Shortens names over 64 characters to the first 30, "[...]" and the last 30, 65 in all. Names
// that differ only in the middle look alike afterwards, but the #number at the end survives.
std::string hwc_short(const std::string& name) {
  if (name.size() <= 64) return name;
  return name.substr(0, 30) + "[...]" + name.substr(name.size() - 30);
}

}  // namespace

// The complete SurfaceFlinger dump: header, displays, composition states, the hardware composer's
// table, and one block per layer. Layers are computed once, so all sections describe the same
// moment.
std::string sf_full(const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  std::ostringstream o;
  sf_header(o, phone, t);
  std::vector<Layer> layers = layers_at(phone, t);
  // The number of the app's newest frame at t. It is printed only in the Android 15 layer blocks,
  // where two dumps taken apart show how many frames came in between.
  const int64_t counter = phone.model.counter_at(t);
  // Samsung prints this section ahead of the displays; for other vendors it follows at the very
  // end.
  if (d.vendor == "samsung") o << " ------------RE GLES------------\nEGL implementation : 1.5\n\n";
  display_block(o, phone, t);
  o << "GLES: " << d.gpu.gles << "\n";
  // Composition state per visible layer (Android 12–14 print these; 15 too).
  if (d.android <= 14) {
    for (const Layer& l : layers) {
      if (l.type != "Buffer") continue;
      char b[64];
      // The printed address is computed from the layer id, so a layer that keeps its id keeps its
      // address from dump to dump.
      std::snprintf(b, sizeof b, "* Layer 0x%012llx (", 0x7ba331a00000ULL + static_cast<unsigned long long>(l.id) * 0x1c40);
      o << b << l.name << ")\n      isSecure=false geomUsesSourceCrop=true geomBufferUsesDisplayInverseTransform=false "
                         "geomLayerTransform (ROT_0) (IDENTITY)\n\n"
        << "      geomBufferSize=[0 0 " << d.width << " " << d.height << "] geomContentCrop=[0 0 " << d.width << " "
        << d.height << "] geomCrop=[0 0 -1 -1] geomBufferTransform=0 \n"
        << "      blend=PREMULTIPLIED (2) alpha=1.000000 backgroundBlurRadius=0 composition type=DEVICE (2) \n"
        << "      buffer: buffer=0xb400007a" << std::hex << (0x2c4f1e50 + l.id * 0x40) << std::dec << " \n";
    }
  }
  o << "  orientation=ROTATION_0, isPoweredOn=1\n  transaction-flags         : 00000000\n"
    << "  refresh-rate              : " << f2(phone.model.refresh_hz_at(t)) << (d.android == 12 ? "fps" : " Hz") << "\n"
    << "  x-dpi                     : 411.891\n  y-dpi                     : 413.284\n  transaction time: 0.000000 us\n";
  // HWC table.
  o << "Display 4619827677550801152 " << (d.android == 12 ? "" : "(active) ") << "HWC layers:\n";
  const std::string rule(127, '-');
  o << rule << "\n Layer name\n           Z |  Window Type |  Comp Type |  Transform |   Disp Frame (LTRB) |          Source Crop (LTRB) |     Frame Rate (Explicit) (Seamlessness) [Focused]\n" << rule << "\n";
  int z = 0;
  for (const Layer& l : layers) {
    // The table holds only the buffer that receives the app's frames and the status bar. Window
    // type 1 and the [*] mark belong to the former, type 2000 to the latter.
    if (l.type != "Buffer" || (!l.app_frames && l.name.find("StatusBar") == std::string::npos)) continue;
    char b[256];
    std::snprintf(b, sizeof b, "  rel %6d |         %4d |     DEVICE |          0 |    0    0 %4d %4d |    0.0    0.0 %4d.0 %4d.0 |                                              [%s]\n",
                  z, l.app_frames ? 1 : 2000, d.width, d.height, d.width, d.height, l.app_frames ? "*" : " ");
    // Names are shortened in this table, so they cannot always be compared directly with those
    // from sf_list().
    o << " " << hwc_short(l.name) << "\n" << b << rule << "\n";
    ++z;
  }
  // Per-layer blocks.
  if (d.android >= 15) {
    o << "\nLayer Hierarchy\n";
    for (const Layer& l : layers) o << " - " << hwc_short(l.name) << "\n";
    o << "\n";
    for (const Layer& l : layers) {
      o << "Layer [" << l.id << "] " << l.name << " \n";
      // A buffer that is present but shows nothing, such as the window behind a SurfaceView, goes
      // to the invisible branch and has no frame number.
      if (l.type == "Buffer" && (l.app_frames || !l.zero_rows)) {
        // Other layers get a number between 1 and 900 that depends only on their id: id 50 gives
        // 51. As it stays the same from dump to dump, only the app's counter moves.
        int64_t frame = l.app_frames ? counter : 1 + (l.id * 37) % 900;
        o << "    visible reason= buffer=" << 2357196095000LL + l.id << " frame=" << frame << " \n";
      } else {
        o << "    invisible reason=" << (l.type == "Effect" ? "effect layer with alpha 0" : "hidden by parent or layer flag") << " \n";
      }
      o << "    layerStack=0 geomLayerBounds={0,0," << d.width << "," << d.height << "} "
        << "geomLayerTransform={tx=0.00 ty=0.00} alpha=1.00 \n"
        << "    parentId=" << l.parent << " relativeParentId=-1 touchCropId=-1 \n";
    }
  } else {
    for (const Layer& l : layers) {
      // Android 14 calls every layer "Layer"; earlier versions name the kind of layer.
      std::string kind = d.android == 14 ? "Layer" : l.type == "Buffer" ? "BufferStateLayer" : l.type == "Effect" ? "EffectLayer" : "ContainerLayer";
      std::string parent;
      // These versions print the parent by name, so its id is looked up in the list. The root's
      // parent is -1, which matches no layer and gives "none".
      for (const Layer& p : layers)
        if (p.id == l.parent) parent = p.name;
      o << "+ " << kind << " (" << l.name << ") uid=" << l.uid << "\n"
        << "  Region TransparentRegion (this=0 count=0)\n  Region VisibleRegion (this=0 count="
        << (l.type == "Buffer" ? 1 : 0) << ")\n";
      if (l.type == "Buffer") o << "    [  0,   0, " << d.width << ", " << d.height << "]\n";
      o << "  Region SurfaceDamageRegion (this=0 count=0)\n"
        << "      layerStack=   0, z=        0, pos=(0,0), size=(   0,   0), crop=[  0,   0,  -1,  -1], cornerRadius=0.000000, "
           "isProtected=0, isTrustedOverlay=0, isOpaque=1, invalidate=0, dataspace=BT709 sRGB Full range, "
           "defaultPixelFormat=RGBA_8888, backgroundBlurRadius=0, color=(-1.000,-1.000,-1.000,1.000), flags=0x00000100, "
           "tr=[0.00, 0.00][0.00, 0.00]\n"
        << "      parent=" << (parent.empty() ? "none" : parent) << "\n      zOrderRelativeOf=none\n";
      // This form carries no frame number for a layer, so frames cannot be counted from these
      // blocks. The dequeue time is set 4 ms before the moment of the dump, on the phone's clock.
      if (l.type == "Buffer")
        o << "      activeBuffer=[" << d.width << "x" << d.height << ":" << d.width + 8
          << ",RGBA_8888], tr=[0.00, 0.00][0.00, 0.00] queued-frames=0 metadata={dequeueTime:"
          << phone.clock.phone_ns(t) - 4000000 << "}, cornerRadiusCrop=[0.00, 0.00, 0.00, 0.00],  shadowRadius=0.000, \n";
    }
  }
  // A buffer queue of a virtual display: its slot lines carry frame= numbers of their own.
  o << "\nFramebufferSurface: dataspace: BT709 sRGB Full range(142671872)\n  mAbandoned=0\n"
       "  - BufferQueue mMaxAcquiredBufferCount=2 mMaxDequeuedBufferCount=1\n"
       "    >[00:0xb400007a2c4f1000] state=ACQUIRED 0xb400007a2c4f2000 frame=76 [" << d.width << "x" << d.height << ":"
    << d.width + 8 << ",  1]\n     [01:0xb400007a2c4f1100] state=FREE     0xb400007a2c4f2100 frame=75 [" << d.width << "x"
    << d.height << ":" << d.width + 8 << ",  1]\n";
  if (d.vendor != "samsung") o << "\n ------------RE GLES------------\nEGL implementation : 1.5\n";
  return o.str();
}

// Answers `dumpsys window` with the sections "windows" and "displays", or with all of it when no
// argument is given. An unknown section gives an empty text. Further arguments are ignored.
std::string window_dump(const PhoneContext& phone, int64_t t, const std::vector<std::string>& args) {
  const Device& d = phone.device;
  const App& a = front_app(d, t);
  std::string section = args.empty() ? "" : args[0];
  std::ostringstream o;
  // Built once for both sections, so the focused window has the same id as its entry in the window
  // list.
  std::string win = "Window{" + hex7(a.package + "win") + " u0 " + a.package + "/" + a.activity + "}";
  if (section.empty() || section == "windows") {
    o << "WINDOW MANAGER WINDOWS (dumpsys window windows)\n";
    o << "  Window #0 Window{" << hex7("nav") << " u0 NavigationBar0}:\n    mDisplayId=0 rootTaskId=1 mSession=Session{"
      << hex7("ses") << " 1880:u0a10123} mClient=android.os.BinderProxy@" << hex7("cli") << "\n";
    o << "  Window #1 Window{" << hex7("sb") << " u0 StatusBar}:\n    mDisplayId=0 rootTaskId=1 mSession=Session{"
      << hex7("ses") << " 1880:u0a10123}\n";
    o << "  Window #2 " << win << ":\n    mDisplayId=0 rootTaskId=" << 7879 << " mSession=Session{" << hex7("ses2") << " "
      << d.app_pid << ":u0a234} mClient=android.os.BinderProxy@" << hex7("cli2") << "\n    mOwnerUid=10234 showForAllUsers=false package="
      << a.package << " appop=NONE\n    mAttrs={(0,0)(fillxfill) sim={adjust=pan} ty=BASE_APPLICATION fmt=TRANSLUCENT\n";
    o << "  Window #3 Window{" << hex7("wallp") << " u0 com.android.systemui.wallpapers.ImageWallpaper}:\n    mDisplayId=0 rootTaskId=1\n\n";
    // Android 13 and later no longer print the focus in this section.
    if (d.android <= 12) o << "  mCurrentFocus=" << win << "\n  mFocusedApp=" << activity_record(d, a, 7879, false) << "\n";
  }
  if (section.empty() || section == "displays") {
    // The app area is 150 pixels lower than the display: a height of 2400 gives 2250.
    o << "WINDOW MANAGER DISPLAY CONTENTS (dumpsys window displays)\n  Display: mDisplayId=0 rootTasks=4\n    init="
      << d.width << "x" << d.height << " 420dpi base=" << d.width << "x" << d.height << " 420dpi cur=" << d.width << "x"
      << d.height << " app=" << d.width << "x" << d.height - 150 << " rng=" << d.width << "x" << d.width - 63 << "-"
      << d.height << "x" << d.height - 63 << "\n    deferred=false mLayoutNeeded=false mTouchExcludeRegion=SkRegion((0,0,"
      << d.width << "," << d.height << "))\n\n";
    o << "  mHoldScreenWindow=null\n  mObscuringWindow=" << win << "\n  mLastWakeLockHoldingWindow=null\n";
    // The focus is printed here for all versions, so on Android 13 and later this section is the
    // one to ask for it.
    o << "  mCurrentFocus=" << win << "\n  mFocusedApp=" << activity_record(d, a, 7879, false) << "\n";
    o << "  mInputMethodTarget in display# 0 " << win << "\n\n";
  }
  if (section.empty()) o << "WINDOW MANAGER TRACE (dumpsys window trace)\n  Trace status: disabled\n";
  return o.str();
}

// Answers `dumpsys activity`, with the same text for no argument and for "activities" or its short
// form "a". Any other argument gives the no-match message.
std::string activity_dump(const PhoneContext& phone, int64_t t, const std::vector<std::string>& args) {
  const Device& d = phone.device;
  const App& a = front_app(d, t);
  std::ostringstream o;
  // One record for all lines below, so the task history and every form of the resumed activity
  // name the same app. Its number 7879 is also the root task of the app's window in window_dump().
  std::string rec = activity_record(d, a, 7879, false);
  bool only_activities = !args.empty() && (args[0] == "activities" || args[0] == "a");
  if (!args.empty() && !only_activities) return "No services match the given arguments.\n";
  o << "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\nDisplay #0 (activities from top to bottom):\n";
  o << "  * Task{" << hex7("task") << " #7879 type=standard A=10234:" << a.package << " U=0 visible=true visibleRequested=true mode=fullscreen translucent=false sz=1}\n";
  o << "    mLastPausedActivity: " << activity_record(d, d.launcher, 8, false) << "\n";
  o << "    * Hist  #0: " << rec << "\n      packageName=" << a.package << " processName=" << a.package << "\n";
  o << "\n  Resumed activities in task display areas (from top to bottom):\n    Resumed: " << rec << "\n\n";
  o << "  ResumedActivity: " << rec << "\n";
  // Printed from Android 13 on only. The older names of the field are printed for all versions, so
  // a reader finds at least one of them everywhere.
  if (d.android >= 13) o << "  topResumedActivity=" << rec << "\n";
  o << "  mResumedActivity: " << rec << "\n  mLastPausedActivity: " << activity_record(d, d.launcher, 8, false) << "\n";
  return o.str();
}

// The display manager's view of the same modes and rate that the SurfaceFlinger dump shows, with
// rates written the way Java prints them.
std::string display_dump(const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  double hz = phone.model.refresh_hz_at(t);
  std::ostringstream o;
  o << "DISPLAY MANAGER (dumpsys display)\n  mOnlyCore=false\n  mSafeMode=false\n  mPendingTraversal=false\n";
  o << "  mViewports=[DisplayViewport{type=INTERNAL, valid=true, isActive=true, displayId=0, uniqueId='local:4619827677550801152', "
       "physicalPort=0, orientation=0, logicalFrame=Rect(0, 0 - " << d.width << ", " << d.height << "), physicalFrame=Rect(0, 0 - "
    << d.width << ", " << d.height << "), deviceWidth=" << d.width << ", deviceHeight=" << d.height << "}]\n";
  o << "  mDefaultDisplayDefaultColorMode=0\n  mWifiDisplayScanRequestCount=0\n  mStableDisplaySize=Point(" << d.width << ", "
    << d.height << ")\n  mMinimumBrightnessCurve=[(0.0, 0.0), (2000.0, 50.0), (4000.0, 90.0)]\n\n";
  o << "Display States: size=1\n  Display Id=0\n  Display State=ON\n  Display Brightness=0.39763778\n\n";
  o << "Display Adapters: size=3\n  LocalDisplayAdapter\n  VirtualDisplayAdapter\n  OverlayDisplayAdapter\n\n";
  o << "Display Devices: size=1\n  DisplayDeviceInfo{\"" << (d.vendor == "xiaomi" ? "内置屏幕" : "Built-in Screen")
    << "\": uniqueId=\"local:4619827677550801152\", " << d.width << " x " << d.height << ", modeId 1, renderFrameRate "
    << java_float(hz) << ", defaultModeId 1, supportedModes [";
  for (size_t i = 0; i < d.modes.size(); ++i) {
    // Mode ids count from 1 in this list, while the DisplayMode entries further down count from 0.
    // The same mode is therefore id=1 here and id=0 there, and the two must not be mixed.
    o << (i ? ", " : "") << "{id=" << i + 1 << ", width=" << d.width << ", height=" << d.height << ", fps=" << java_float(d.modes[i]);
    if (d.android >= 15) o << ", vsync=" << java_float(d.modes[i]) << ", synthetic=false";
    o << ", alternativeRefreshRates=[";
    bool first = true;
    // Each mode lists all the others as alternatives: with 120 and 60 Hz the first has [60.000004]
    // and the second [120.00001].
    for (size_t k = 0; k < d.modes.size(); ++k)
      if (k != i) {
        o << (first ? "" : ", ") << java_float(d.modes[k]);
        first = false;
      }
    o << "]" << (d.android >= 14 ? ", supportedHdrTypes=[2, 3, 4]" : "") << "}";
  }
  o << "], colorMode 0, density 420, 411.891 x 413.284 dpi, appVsyncOff 1000000, presDeadline "
    << period_for_hz(hz) - 1000000 << ", touch INTERNAL, rotation 0, type INTERNAL, address {port=0, model=0x0}, state ON, "
       "committedState ON, FLAG_ALLOWED_TO_BE_DEFAULT_DISPLAY, FLAG_ROTATES_WITH_CONTENT, FLAG_SECURE, FLAG_SUPPORTS_PROTECTED_BUFFERS}\n";
  o << "    mAdapter=LocalDisplayAdapter\n    mUniqueId=local:4619827677550801152\n    mDisplayToken=android.os.BinderProxy@"
    << hex7("dt") << "\n    mCurrentLayerStack=0\n    mPhysicalDisplayId=4619827677550801152\n";
  o << "    mDisplayModeSpecs={baseModeId=1 allowGroupSwitching=false primary=RefreshRateRanges{physical=[0 "
    << f2(d.peak_hz) << "], render=[0 " << f2(d.peak_hz) << "]} appRequest=RefreshRateRanges{physical=[0 Infinity], render=[0 Infinity]}}\n";
  auto mode = [&](size_t i) {
    std::ostringstream m;
    double r = d.modes[i];
    m << "DisplayMode{id=" << i << ", width=" << d.width << ", height=" << d.height << ", xDpi=411.891, yDpi=413.284, ";
    // Android 14 splits the single refreshRate into a peak rate and a vsync rate, which are equal
    // here.
    if (d.android >= 14)
      m << "peakRefreshRate=" << java_float(r) << ", vsyncRate=" << java_float(r);
    else
      m << "refreshRate=" << java_float(r);
    m << ", appVsyncOffsetNanos=1000000, presentationDeadlineNanos=" << period_for_hz(r) - 1000000;
    if (d.android >= 14) m << ", supportedHdrTypes=[2, 3, 4]";
    m << ", group=0}";
    return m.str();
  };
  o << "    mSupportedModes=\n";
  for (size_t i = 0; i < d.modes.size(); ++i) o << "      " << mode(i) << "\n";
  // Stays at the first mode if none lies within 0.5 Hz of the current rate. The line after it
  // gives the current rate itself in any case.
  size_t active = 0;
  for (size_t i = 0; i < d.modes.size(); ++i)
    if (std::fabs(d.modes[i] - hz) < 0.5) active = i;
  o << "    mActiveSfDisplayMode=" << mode(active) << "\n";
  o << "    mActiveRenderFrameRate=" << java_float(hz) << "\n";
  o << "\n  DisplayModeDirector\n    mSupportedModesByDisplay:\n    mDefaultPeakRefreshRate: 0.0\n";
  return o.str();
}

// Answers `dumpsys battery` from the readings at model time t, which is passed on in seconds.
// Vendors differ in units and extra lines, not in the order of the common fields.
std::string battery_dump(const PhoneContext& phone, int64_t t) {
  const Device& d = phone.device;
  Readings r = readings_at(d, static_cast<double>(t) / 1e9);
  const Battery& b = d.battery;
  std::ostringstream o;
  // The powered flags follow the charger type in the scenario, while status and charging limits
  // follow the readings, so the two can be told apart.
  bool ac = b.charger == "ac", usb = b.charger == "usb", wl = b.charger == "wireless";
  // Android's battery status codes: 2 is charging, 5 full and 3 discharging. A phone on charge
  // reports 2 up to level 99 and 5 from 100 on.
  int status = r.charging ? (r.level >= 100 ? 5 : 2) : 3;
  std::string ind = d.vendor == "xiaomi" ? " " : "  ";
  o << "Current Battery Service state:\n";
  if (d.vendor == "samsung" && d.android <= 12) o << "  mBootCompleted: true\n";
  o << "  AC powered: " << (ac ? "true" : "false") << "\n  USB powered: " << (usb ? "true" : "false")
    << "\n  Wireless powered: " << (wl ? "true" : "false") << "\n";
  if (d.android >= 14) o << "  Dock powered: false\n";
  // Xiaomi gets the charge counter in mAh and the others in µAh: 3200000 is printed as 3200. A
  // reader has to tell the unit from the size of the number.
  o << "  Max charging current: " << (r.charging ? 3000000 : 0) << "\n  Max charging voltage: " << (r.charging ? 5000000 : 0)
    << "\n  Charge counter: " << (d.vendor == "xiaomi" ? r.charge_counter_uah / 1000 : r.charge_counter_uah)
    << "\n  status: " << status << "\n  health: 2\n  present: true\n  level: " << r.level << "\n  scale: 100\n  voltage: "
    << r.voltage_uv / 1000 << "\n  temperature: " << r.temp_dc << "\n  technology: Li-ion\n";
  if (d.android >= 14) o << "  Charging state: " << (r.charging ? 2 : 1) << "\n  Charging policy: 1\n  Capacity level: 3\n";
  if (d.vendor == "samsung") {
    o << "  batterySWSelfDischarging: false\n  batteryMiscEvent: 0\n  batteryCurrentEvent: 0\n  mSecPlugTypeSummary: "
      << (r.charging ? 2 : 0) << "\n  LED Charging: true\n  LED Low Battery: true\n  current now: "
      << (b.current_unit == "ma" ? r.current_now : r.current_now / 1000) << "\n  charge counter: " << r.charge_counter_uah
      << "\n  Adaptive Fast Charging Settings: true\nUSE_FAKE_BATTERY: false\nSEC_FEATURE_BATTERY_SIMULATION: false\n"
         "LLB CAL: 20230917\nLLB MAN:\nLLB CURRENT: YEAR2025M3D2\nLLB DIFF: 256\n";
  }
  if (d.vendor == "xiaomi") {
    // This line also contains the words "Max charging current", so a search for them must look at
    // the start of the line to find the real field. It is indented by one space instead of two.
    o << ind << "Time when the latest updated value of the Max charging current was sampled: 1734312345678\n";
    o << "MiuiBatteryService first usage time:\n  key=first_usage_time value=1698844800\n";
  }
  return o.str();
}

}  // namespace corvane::phone_sim
