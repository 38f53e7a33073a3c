// Damaged and hostile traces: a seeded sweep of many thousands of corruptions of a trace
// holding every kind of content, and the inputs that once broke the decoder. None may
// crash, hang or grow memory past the limits; what could be read is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "query.h"
#include "sample_trace.h"
#include "trace_decoder.h"

using namespace tp;

namespace {

struct Outcome {
  size_t frames = 0, slices = 0;
};

// Decodes both tables with small limits and checks what every result must satisfy.
Outcome decode(const std::string& bytes, size_t max_rows = 40) {
  Decoder::Options opt;
  opt.frames = true;
  opt.slices = true;
  opt.keep_frame = [](const std::string* layer) { return !layer || layer->find("game") != std::string::npos; };
  opt.limits.max_packet = 1 << 15;
  opt.limits.max_inflated = 1 << 15;
  opt.limits.max_frame_rows = max_rows;
  opt.limits.max_print_events = max_rows;
  opt.limits.max_open_cookies = 8;
  opt.limits.max_stack_depth = 4;
  opt.limits.max_snapshots = 4;
  opt.limits.max_sequences = 4;
  Decoder d(std::move(opt));
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  d.decode(src);
  d.finish();
  Outcome o;
  int64_t last = std::numeric_limits<int64_t>::min();
  d.for_each_frame([&](const FrameRow& r) {
    EXPECT_GE(r.ts, last);
    last = r.ts;
    ++o.frames;
  });
  last = std::numeric_limits<int64_t>::min();
  d.for_each_slice([&](const SliceRow& r) {
    EXPECT_GE(r.ts, last);
    last = r.ts;
    ++o.slices;
  });
  EXPECT_LE(o.frames, max_rows);
  EXPECT_LE(o.slices, max_rows);
  return o;
}

std::string mutate(const std::string& base, std::mt19937_64& rng) {
  std::string s = base;
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    switch (rng() % 8) {
      case 0: s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8)); break;  // bit flip
      case 1: s[pick(s.size())] = static_cast<char>(rng()); break;              // random byte
      case 2: s.resize(pick(s.size())); break;                                  // truncation
      case 3: {                                                                  // huge varint length
        const size_t at = pick(s.size());
        s.insert(at, std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10));
        break;
      }
      case 4: {  // duplicated range
        const size_t a = pick(s.size()), n = std::min<size_t>(pick(512), s.size() - a);
        s.insert(pick(s.size()), s.substr(a, n));
        break;
      }
      case 5: s.erase(pick(s.size()), pick(64)); break;  // cut a range
      case 6: {                                          // 0x80 run: endless varints
        s.insert(pick(s.size()), std::string(pick(24) + 1, '\x80'));
        break;
      }
      default: {  // random bytes inserted
        std::string junk(pick(32) + 1, '\0');
        for (auto& c : junk) c = static_cast<char>(rng());
        s.insert(pick(s.size()), junk);
      }
    }
  }
  return s;
}

}  // namespace

TEST(Robustness, IntactSampleReadsCompletely) {
  const auto o = decode(sample_trace(), 1000);
  EXPECT_EQ(o.frames, 24u * 2 + 1);  // display and game surface frames, plus the deflated one
  EXPECT_EQ(o.slices, 4u * 4 * 2);   // releases and inner slices of four bundles
}

TEST(Robustness, SeededCorruptionSweep) {
  const std::string base = sample_trace();
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    const std::string bytes = mutate(base, rng);
    decode(bytes);
    if (HasFailure()) {
      ADD_FAILURE() << "case " << i;
      return;
    }
  }
}

TEST(Robustness, TruncationAtEveryLengthKeepsWhatWasRead) {
  const std::string base = sample_trace();
  size_t previous = 0;
  for (size_t n = 0; n <= base.size(); n = n + 7 < base.size() ? n + 7 : n == base.size() ? n + 1 : base.size()) {
    const auto o = decode(base.substr(0, n), 1000);
    EXPECT_GE(o.frames + 1, previous) << n;  // a longer prefix never loses rows (one open may close)
    previous = o.frames;
  }
  EXPECT_EQ(previous, decode(base, 1000).frames);
}

TEST(Robustness, HostileLengthsNeitherAllocateNorRead) {
  // A packet that claims 2^63 bytes, a nested message that claims more than its packet,
  // and a packet above the size limit followed by a good one.
  std::string t = std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10) + "xyz";
  EXPECT_EQ(decode(t).frames, 0u);
  namespace w = tp::write;
  std::string big = w::framed(w::Msg().bytes(99, std::string(40000, 'a')));  // above max_packet 32 KiB
  big += w::framed(w::actual_surface_start(5, w::kBoottime, 1, {1, 1, 1, 1, "game"}));
  EXPECT_EQ(decode(big).frames, 1u);
}

TEST(Robustness, KeptCrashersStayFixed) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TP_FIXTURES) / "crashers";
  size_t n = 0;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path().extension() == ".md") continue;
      std::ifstream f(e.path(), std::ios::binary);
      decode({std::istreambuf_iterator<char>(f), {}});
      ++n;
    }
  SUCCEED() << n << " kept inputs replayed";
}
