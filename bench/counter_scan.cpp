// Finding a layer's frame counter in a 4 MB SurfaceFlinger dump of Android 15's layout,
// the layer's block near the end and BufferQueue lines carrying frame= all along.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "core/fps.h"

namespace {

// Filler layers are written until the text reaches `size`, and the target's block is appended
// after them, so a scan from the top passes every decoy first and the result runs slightly over
// `size`.
std::string make_dump(size_t size, long long target) {
  std::string dump = "Build configuration: [sf PRESENT_TIME_OFFSET=0 FORCE_HWC_FOR_RBG_TO_YUV=0]\n";
  // Filler ids count up from 1001. At roughly 500 bytes a block, 4 MB keeps them below 10,000,
  // clear of the target 987654, and their frame values far below 123456.
  long long id = 1000;
  while (dump.size() < size) {
    ++id;
    dump += "Layer [" + std::to_string(id) + "] com.example.app/com.example.app.Activity" + std::to_string(id) +
            "#" + std::to_string(id) + "\n";
    dump += "    visible reason= buffer=0x7ba41195b010 frame=" + std::to_string(id * 3) + " \n";
    dump += "    geomBufferSize=[0 0 2560 1536] geomContentCrop=[0 0 2560 1536] geomCrop=[0 0 -1 -1]\n";
    // These slot lines hold frame= values that differ from the layer's own: layer 1001 has 3003
    // above and 1001, 1002 and 1003 here.
    for (int slot = 0; slot < 3; ++slot)
      dump += "     [0" + std::to_string(slot) + "] state=FREE 0x7ba3f1a2c8d0 frame=" + std::to_string(id + slot) +
              " [1080x2400:1088,  1]\n";
    dump += "      isOpaque=true hasProtectedContent=false isColorspaceAgnostic=false dataspace=V0_SRGB\n";
  }
  dump += "Layer [" + std::to_string(target) + "] SurfaceView[com.example.game/com.example.game.Main](BLAST)#" +
          std::to_string(target) + "\n";
  dump += "    visible reason= buffer=0x7ba41195c010 frame=123456 \n";
  return dump;
}

}  // namespace

int main() {
  const long long target = 987654;
  const std::string dump = make_dump(4u << 20, target);
  std::vector<double> times;
  long long found = 0;
  for (int i = 0; i < 60; ++i) {
    const double start = corvane::mono_seconds();
    const auto v = corvane::find_frame_counter(dump, target, false);
    times.push_back(corvane::mono_seconds() - start);
    // An absent result becomes -1 and so fails the check below; each pass overwrites the last, so
    // only the final one is checked.
    found = v.value_or(-1);
  }
  if (found != 123456) {
    std::fprintf(stderr, "counter_scan: wrong counter %lld\n", found);
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("counter_scan dump_mb: %.1f MB\n", static_cast<double>(dump.size()) / (1 << 20));
  // With 60 sorted times this is index 30, the upper of the two middle values.
  std::printf("counter_scan dump4mb_ms: %.3f ms\n", times[times.size() / 2] * 1000);
  return 0;
}
