// The segmented Perfetto capture of a run: segments of at most `chunk_s` seconds or
// `chunk_bytes` bytes, the next one started on the phone before the previous one is
// pulled and parsed, the foreground watched throughout.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/engine/bench_run.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/fps.h"
#include "core/perfetto.h"

namespace corvane {

namespace {

struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string pull_cut_message(int segment) {
  return fmt::format("第 {} 段 trace 的拉取被停止中断，该段的帧已丢失", segment);
}

}  // namespace

void BenchRun::gather_perfetto(Frames& into) {
  const bool ft_only = options_.fallback == FrameFallback::frametimeline;
  const double chunk_s = engine_.limits_.chunk_s;
  const long long chunk_bytes = engine_.limits_.chunk_bytes;
  Perfetto& perfetto = *phone_->perfetto;
  const auto start_segment = [&](int n) -> std::optional<long long> {
    const double left = std::trunc(deadline_ - wall_seconds());
    const double max_s = std::min(chunk_s, std::max(10.0, left));
    return perfetto.start_capture(max_s, 262144, chunk_bytes, std::to_string(n), ft_only);
  };

  std::vector<std::string> seg_sources;
  std::optional<long long> pid;  // the current capture
  std::string tag;
  std::optional<long long> next_pid;
  std::string next_tag;
  std::optional<std::string> abort_reason;
  int n = 0;

  // A segment started in overlap is still recording when a stop request or the deadline
  // ends the loop at the head of its pass: that pass then records nothing more but still
  // stops, pulls and parses it, so that its frames are kept.
  while (!phone_lost() && (pid || gathering())) {
    ++n;
    engine_.segment_ = n;
    engine_.set_phase(fmt::format("采集第 {} 段（点停止结束）", n));
    if (!pid) {
      engine_.trace_mb_ = Engine::INT_ZERO;
      pid = start_segment(n);
      tag = std::to_string(n);
      if (!pid) throw CaptureError("perfetto 启动失败");
      if (n == 1) {
        // The run's seconds are the trace's: they count from the moment the first segment
        // records, not from before the four phone commands that start it.
        start_gathering();
        // The probe's rates cover the second before each reading.
        start_probe(wall_seconds() + 1.0);
        start_perfetto_live();
      }
    }
    const double seg_start = wall_seconds();
    int tick = 0;
    int pkg_miss = 0;
    bool rotate = false;
    while (gathering()) {
      tick_progress();
      if (tick % 10 == 0) {
        const auto cur = phone_->fps->foreground_pkg();
        if (cur && *cur != pkg_) {
          if (++pkg_miss >= 2) {
            abort_reason = fmt::format(
                "前台已从 {} 切换到 {}，测量中止。请让被测应用全程保持前台（切换会污染帧率数据）", pkg_, *cur);
            log("abort: " + *abort_reason);
            break;
          }
        } else {
          pkg_miss = 0;
        }
      }
      if (tick % 5 == 0) {
        const long long size = perfetto.trace_size(tag);
        const double mb = round_to(static_cast<double>(size) / 1024 / 1024, 1);
        engine_.trace_mb_ = mb;
        if (mb * 1048576 >= static_cast<double>(chunk_bytes)) {
          rotate = true;
          break;
        }
      }
      display_mode_->poll();
      ++tick;
      if (wall_seconds() - seg_start >= chunk_s) {
        rotate = true;
        break;
      }
      engine_.stop_.wait(0.4);
    }

    engine_.set_phase(fmt::format("已停止记录 · 第 {} 段收尾", n));
    engine_.progress_ = 60;
    // A stop request ends the recording; the segment's own stop and pull still go ahead.
    cancel_->resume();
    perfetto.signal_stop(*pid, tag);
    if (abort_reason) throw CaptureError(*abort_reason);

    next_pid.reset();
    if (rotate && gathering()) {
      next_tag = std::to_string(n + 1);
      next_pid = start_segment(n + 1);
      if (next_pid) log(fmt::format("segment {} started while processing {}", next_tag, tag));
    }

    // A failure below leaves the overlapped capture recording: end it on the phone.
    struct StopNext {
      const Adb& adb;
      const std::optional<long long>& pid;
      bool armed = true;
      ~StopNext() {
        if (armed && pid) {
          try {
            adb.shell("kill -INT " + std::to_string(*pid), 15);
          } catch (...) {
          }
        }
      }
    } stop_next{adb_, next_pid};

    const auto [file, msg] = perfetto.pull_trace(tag, [&](double f) {
      const int p = static_cast<int>(std::floor(f * 100));
      engine_.set_phase(fmt::format("已停止记录 · 拉取第 {} 段 {}%", n, p));
      engine_.progress_ = std::min(95, 60 + static_cast<int>(std::floor(f * 30)));
    });
    log(fmt::format("segment {} pull: {}", tag, msg));
    if (!file && engine_.stop_.is_set()) {
      // A stop request cut the pull: the segments parsed before it stand, this one is lost.
      const std::string lost = pull_cut_message(n);
      log("segment " + tag + " lost: " + lost);
      cancel_->resume();  // the overlapped capture is still ended on the phone
      if (into.gathered.frames.segments.empty()) throw CaptureError(lost);
      into.segment_lost = lost;
      break;
    }
    if (!file) throw CaptureError(msg);

    engine_.set_phase("已停止记录 · 解析 trace（1~2 分钟）");
    engine_.progress_ = 96;
    TraceFrames parsed = perfetto.parse(*file, pkg_);
    std::string top;
    const auto& layers = parsed.busiest_layers;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, layers.size()); ++i) top += (i ? ", " : "") + layers[i];
    log(fmt::format("segment {} parsed: source={} frames={} top=[{}]", tag, parsed.source, parsed.frames.size(), top));
    if (!parsed.frames.empty()) {
      log(fmt::format("segment {} frames: first={} last={}", tag, parsed.frames.front(), parsed.frames.back()));
      into.gathered.frames.segments.push_back(std::move(parsed.frames));
      seg_sources.push_back(parsed.source);
    }
    engine_.keep_run_trace(file->string());
    engine_.trace_mb_ = Engine::INT_ZERO;

    if (into.gathered.frames.segments.empty()) {
      if (ft_only) throw CaptureError("本机 FrameTimeline 没有产出帧数据（ROM 未开启该功能），请改用「精确（Perfetto）」模式");
      throw CaptureError(fmt::format("trace 中没有帧数据：{} 的图层 {} 未产生帧，请确认该应用正在前台渲染画面", pkg_,
                                     layer_.value_or("-")));
    }
    stop_next.armed = false;
    if (!next_pid) break;
    pid = next_pid;
    tag = next_tag;
  }
  into.gathered.source = seg_sources.empty() ? "none" : seg_sources.front();
}

}  // namespace corvane
