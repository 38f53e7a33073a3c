/*
 * Converts metric rows to records, choosing the key set by which producer's type the variant
 * holds. The visitors resolve to one row_record overload for each type, so a further row type
 * needs its own overload before this compiles. Absent readings stay in the record as null instead
 * of losing their key.
 */
#include "core/metric_row.h"

namespace corvane {
namespace {

// Built in place: the keys are known to be new, and a day of rows is 86,400 records.
Record row_record(const CollectorRow& row) {
  Record out(Record::value_t::object);
  auto& obj = out.get_ref<Record::object_t&>();
  // Matches the fourteen keys below; a key added to the row should raise it too, or the object
  // grows once more.
  obj.reserve(14);
  obj.emplace_back("t", row.t);
  obj.emplace_back("cpu", or_null(row.cpu));
  obj.emplace_back("temp", or_null(row.temp));
  obj.emplace_back("power", or_null(row.power));
  obj.emplace_back("cur", or_null(row.cur));
  obj.emplace_back("cur_raw", or_null(row.cur_raw));
  obj.emplace_back("volt", or_null(row.volt));
  obj.emplace_back("freqs", row.freqs);
  obj.emplace_back("gpu", or_null(row.gpu));
  obj.emplace_back("charging", row.charging);
  obj.emplace_back("br", or_null(row.br));
  obj.emplace_back("mem", or_null(row.mem));
  obj.emplace_back("hz", or_null(row.hz));
  obj.emplace_back("soc", or_null(row.soc));
  return out;
}

Record row_record(const HostRow& row) {
  Record out = Record::object();
  out["t"] = row.t;
  out["cpu"] = or_null(row.cpu);
  out["freq"] = or_null(row.freq);
  out["freqs"] = row.freqs;
  out["temp"] = or_null(row.temp);
  out["power"] = or_null(row.power);
  // The current is a variant of number types, so it goes through its own to_record rather than
  // or_null.
  out["cur"] = to_record(row.cur);
  out["volt"] = or_null(row.volt);
  out["gpu"] = or_null(row.gpu);
  out["soc"] = or_null(row.soc);
  return out;
}

}  // namespace

double row_seconds(const MetricRow& row) {
  return std::visit([](const auto& r) { return static_cast<double>(r.t); }, row);
}

Record to_record(const MetricRow& row) {
  return std::visit([](const auto& r) { return row_record(r); }, row);
}

Record to_record(const std::vector<MetricRow>& rows) {
  Record list = Record::array();
  // Reserving on the underlying array avoids moving the records as a long list grows.
  list.get_ref<Record::array_t&>().reserve(rows.size());
  for (const auto& row : rows) list.push_back(to_record(row));
  return list;
}

}  // namespace corvane
