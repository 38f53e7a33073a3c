/*
 * Words the warning for a positive gap_s; a missing, non-numeric, zero, negative or NaN value
 * gives none.
 */
#include "core/lost_time.h"

namespace corvane {

std::optional<std::string> lost_time_warning(const Record& stats) {
  const Record* gap = record_key(stats, "gap_s");
  if (!gap || !gap->is_number() || !(gap->get<double>() > 0)) return std::nullopt;
  return "有 " + num_text(gap->get<double>()) + " 秒帧数据未采到（latency 读取间断），统计偏低";
}

}  // namespace corvane
