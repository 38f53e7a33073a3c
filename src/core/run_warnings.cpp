/*
 * Looks up three keys of a result record one by one and turns each that holds a usable value into
 * a sentence; a key that is absent or of another type adds nothing.
 */
#include "core/run_warnings.h"

namespace corvane {

std::vector<std::string> run_warnings(const Record& result) {
  std::vector<std::string> out;
  if (!result.is_object()) return out;
  if (const Record* reason = record_key(result, "interrupted"); reason && reason->is_string())
    out.push_back("测试中断：设备已断开（" + reason->get<std::string>() + "）");
  const Record* stats = record_key(result, "stats");
  const Record* gap = stats ? record_key(*stats, "gap_s") : nullptr;
  // A gap of 0 means nothing was lost.
  if (gap && gap->is_number() && gap->get<double>() > 0)
    out.push_back("有 " + num_text(gap->get<double>()) + " 秒帧数据未采到（latency 读取间断），统计偏低");
  if (const Record* lost = record_key(result, "segment_lost"); lost && lost->is_string())
    out.push_back(lost->get<std::string>());
  return out;
}

}  // namespace corvane
