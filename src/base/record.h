// Records and the number and text forms that every output of the program shares.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// String-keyed record whose keys keep their order; 13 and 13.0 stay different.
using Record = nlohmann::ordered_json;

// The value, or JSON null when it is absent.
template <class T>
Record or_null(const std::optional<T>& value) {
  return value ? Record(*value) : Record(nullptr);
}

// The double nearest to x correctly rounded to n decimals, exact ties to the even digit
// (16.625 -> 16.62, 0.25 -> 0.2, 2.675 -> 2.67 because its double lies below the tie).
double round_to(double x, int decimals);

// x rounded to an integer, exact halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
long long round_half_even(double x);

// Shortest text that reads back to x; whole values keep ".0" (120.0), very large or
// small ones use an exponent (1e+16, 1e-05).
std::string num_text(double x);

// The value under `key`, or nullptr when `rec` is no object or lacks the key.
const Record* record_key(const Record& rec, std::string_view key);
// The value of a number; absent for anything else, and for no value at all.
std::optional<double> record_number(const Record* value);

// Lenient readers of phone output: surrounding blanks allowed, anything else is absent.
std::optional<long long> parse_int(std::string_view text);
// The same, absent too when the number does not fit an int.
std::optional<int> parse_int32(std::string_view text);
std::optional<double> parse_double(std::string_view text);

// Nesting deeper than this is malformed input, so that nothing recursive (copies of a record,
// its writers) ever meets a deeper document.
inline constexpr int MAX_JSON_DEPTH = 64;

// The JSON document in `text`; nothing when it is not JSON or nests deeper than
// MAX_JSON_DEPTH. Its depth is checked by a flat scan before the parser builds anything.
std::optional<Record> parse_json(std::string_view text);

// One-line JSON with ", " and ": " separators and characters outside ASCII unescaped:
// the form of the settings and history files.
std::string json_line(const Record& value);

// JSON indented by two blanks per level, one key per line, characters outside ASCII
// unescaped: the statistics form of the console.
std::string json_indented(const Record& value);

// The console's record text form: {'ok': True, 'path': 'out.csv'}.
std::string record_text(const Record& value);

}  // namespace corvane
