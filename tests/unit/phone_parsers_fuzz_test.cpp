// Phone answers assembled at random from the pieces the parsers look for, plus raw bytes:
// every parser answers something sensible and never throws or reads out of bounds.
#include <gtest/gtest.h>

#include <random>

#include "core/adb.h"
#include "core/fps.h"

namespace corvane {
namespace {

std::string random_text(std::mt19937& rng) {
  // The two long numbers are the largest signed 64-bit value and one too big for 64 bits. "\xc3"
  // starts a UTF-8 sequence it doesn't finish, and the zero byte needs the counted constructor
  // because a plain "\0" literal would give an empty string.
  static const std::vector<std::string> pieces = {
      "Layer [", "]", "frame=", "12", "0", "9223372036854775807", "99999999999999999999", "#", "#0", "\n", "\r\n",
      " ", "\t", "RequestedLayerState{", " parentId=", " z=-1", "}", "SurfaceView[", "com.example.game", "/",
      "(BLAST)", "VRI[", "Background for ", "fps=", "vsyncRate=", "peakRefreshRate=", "refreshRate=", ".", ",",
      "=", "device", "offline", "no", "permissions", "model:", "transport_id:", "List of devices attached", "*",
      "-", "+", "\xff", "\xc3", std::string(1, '\0'), "é", "内置屏幕"};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(0, 60), byte(0, 255), raw(0, 9);
  std::string out;
  const size_t n = len(rng);
  for (size_t i = 0; i < n; ++i) {
    // raw gives 0 to 9, so about one chunk in ten is a single arbitrary byte.
    if (raw(rng) == 0) out += static_cast<char>(byte(rng));
    else out += pieces[pick(rng)];
  }
  return out;
}

TEST(PhoneParsers, RandomAnswers) {
  // The fixed seed repeats the same texts on each run with the same standard library.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 20000; ++round) {
    const auto text = random_text(rng);
    for (const auto& e : parse_devices(text)) {
      EXPECT_FALSE(e.serial.empty());
      EXPECT_FALSE(e.state.empty());
    }
    // No value is an accepted answer here and below; only a returned one is checked, so 0 or 12
    // must never come back as a rate.
    if (const auto v = parse_active_refresh(text)) {
      EXPECT_TRUE(*v >= 30 && *v <= 300) << text;
    }
    if (const auto v = parse_peak_pieces(text)) {
      EXPECT_TRUE(*v >= 30 && *v <= 300) << text;
    }
    // The result is dropped: the call only has to return.
    parse_fps_value(text);
    if (const auto pkg = parse_foreground_pkg(text)) {
      EXPECT_NE(pkg->find('.'), std::string::npos);
    }
    if (const auto layer = choose_layer(text, "com.example.game")) {
      EXPECT_NE(layer->name.find("com.example.game"), std::string::npos);
      EXPECT_GE(layer->id, 0);
    }
    // Even rounds pass true and odd rounds false, so both modes meet random text.
    if (const auto v = find_frame_counter(text, 12, round % 2 == 0)) {
      EXPECT_GE(*v, 0);
    }
    // A returned list holds at least 8 frames in ascending order, equal neighbours allowed, with
    // no PENDING_PRESENT left in it.
    if (const auto frames = parse_latency_frames(text)) {
      EXPECT_GE(frames->size(), 8u);
      EXPECT_TRUE(std::is_sorted(frames->begin(), frames->end()));
      EXPECT_EQ(std::count(frames->begin(), frames->end(), PENDING_PRESENT), 0);
    }
    count_latency_rows(text);
  }
}

}  // namespace
}  // namespace corvane
