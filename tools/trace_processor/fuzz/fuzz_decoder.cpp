// libFuzzer entry: the whole input is a trace file; both tables are built, with small
// limits so that the caps are reached too.
#include <cstddef>
#include <cstdint>

#include "trace_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tp::Decoder::Options opt;
  opt.frames = true;
  opt.slices = true;
  opt.keep_frame = [](const std::string* layer) { return !layer || layer->size() % 2 == 0; };
  opt.keep_slice = [](std::string_view name) { return !name.empty() && name[0] != 'x'; };
  opt.limits.max_packet = 1 << 16;
  opt.limits.max_inflated = 1 << 16;
  opt.limits.max_frame_rows = 64;
  opt.limits.max_print_events = 64;
  opt.limits.max_open_cookies = 16;
  opt.limits.max_stack_depth = 8;
  opt.limits.max_snapshots = 8;
  opt.limits.max_sequences = 8;
  tp::Decoder d(std::move(opt));
  tp::MemorySource src(data, size);
  d.decode(src);
  d.finish();
  size_t n = 0;
  d.for_each_frame([&](const tp::FrameRow& r) { n += r.layer.size() + r.jank.size(); });
  d.for_each_slice([&](const tp::SliceRow& r) { n += r.name.size(); });
  return n == static_cast<size_t>(-1);
}
