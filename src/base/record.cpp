/*
 * Turns Record values into text and text into values. parse_json bounds the nesting before it
 * builds a document, and record_key and record_number pick values out of one. Writing goes through
 * two recursive walkers that append to one string: append_json, behind json_line and
 * json_indented, and append_record_text, behind record_text, which spells None, True and False and
 * prefers single quotes. Both leave finite doubles to num_text, so these look the same in either
 * form.
 */
#include "base/record.h"

#include <charconv>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane {

// The pointer refers into rec, so it is valid only while rec lives and is not changed. A missing
// key gives null, and so does a rec that is not an object.
const Record* record_key(const Record& rec, std::string_view key) {
  if (!rec.is_object()) return nullptr;
  const auto it = rec.find(key);
  return it == rec.end() ? nullptr : &*it;
}

// Accepts null, so a record_key result can be passed straight in. Booleans and texts that look
// like numbers are not converted.
std::optional<double> record_number(const Record* value) {
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

namespace {

std::string_view trim_blanks(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_number(const Record& v) {
  if (v.is_number_integer()) return v.dump();
  const double d = v.get<double>();
  if (!std::isfinite(d)) return "null";
  return num_text(d);
}

void append_json(std::string& out, const Record& v, int indent, int depth) {
  const bool pretty = indent > 0;
  // With indent 2, an item of the outermost array gets a line break and two blanks. The compact
  // form adds nothing here, so its separators carry the blank themselves.
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case Record::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        newline(depth + 1);
        append_json_string(out, it.key());
        out += ": ";
        append_json(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Record::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        newline(depth + 1);
        append_json(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Record::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Record::value_t::null:
    case Record::value_t::discarded: out += "null"; return;
    case Record::value_t::binary: out += "null"; return;
    default: out += json_number(v); return;
  }
}

// Quoting of a text in the console record form: single quotes unless the text holds a
// single quote and no double quote.
void append_quoted(std::string& out, const std::string& s) {
  // The text it's is written as "it's"; a text with both kinds of quote takes single quotes and
  // escapes the single ones inside.
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') out += "\\\\";
    else if (ch == quote) { out += '\\'; out += ch; }
    else if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += ch;
  }
  out += quote;
}

void append_record_text(std::string& out, const Record& v) {
  switch (v.type()) {
    case Record::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, it.key());
        out += ": ";
        append_record_text(out, it.value());
      }
      out += '}';
      return;
    }
    case Record::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_record_text(out, item);
      }
      out += ']';
      return;
    }
    case Record::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); return;
    case Record::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Record::value_t::null:
    case Record::value_t::discarded:
    case Record::value_t::binary: out += "None"; return;
    default:
      if (v.is_number_integer()) out += v.dump();
      else out += num_text(v.get<double>());
      return;
  }
}

// True when no array or object in `text` opens deeper than `max_depth` (strings skipped).
bool within_depth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, [[1]] passes and [[[ fails at the third bracket. Siblings do not add up,
      // since closing brackets count down.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && --depth < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Record> parse_json(std::string_view text) {
  // Checking the raw text first keeps deep nesting from ever becoming a Record, which also bounds
  // the recursion of the two append functions for parsed documents.
  if (!within_depth(text, MAX_JSON_DEPTH)) return std::nullopt;
  auto doc = Record::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  // Rounding goes through decimal text, which avoids the error of scaling by a power of ten: 2.675
  // is stored slightly below that value, so two decimals give 2.67.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  // When the text does not fit the buffer, x comes back unrounded.
  if (res.ec != std::errc{}) return x;
  double back = 0;
  std::from_chars(buf, res.ptr, back);
  return back;
}

// 2.5 gives 2 and 3.5 gives 4. The caller must pass a finite x within the range of long long,
// because the cast is undefined outside it.
long long round_half_even(double x) {
  // The default floating-point environment rounds to nearest with ties to even.
  return static_cast<long long>(std::nearbyint(x));
}

std::string num_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double; the
  // code below only places the point. 1234.5 arrives as 1.2345e+03, so digits is 12345 and
  // exponent is 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const auto epos = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string mantissa = sci.substr(0, epos);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // Exponents from -4 to 15 are written out, others keep the e form: 1e15 gives 1000000000000000.0
  // and 1e16 gives 1e+16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // 0.00012 has digits 12 and exponent -4: three zeros, then 12.
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      // 100 has digits 1 and exponent 2: two zeros are added, and .0 keeps it recognisable as a
      // floating-point value.
      out += digits + std::string(static_cast<size_t>(exponent + 1) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
             digits.substr(static_cast<size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp_buf;
}

std::optional<long long> parse_int(std::string_view text) {
  auto s = trim_blanks(text);
  // from_chars takes a minus but no plus, so one plus is removed by hand and a second one is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long value = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow and trailing characters both fail here, so 12x gives nothing rather than 12.
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<int> parse_int32(std::string_view text) {
  const auto value = parse_int(text);
  // The range is checked before narrowing: 2147483648 parses as long long but gives nothing here.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<double> parse_double(std::string_view text) {
  auto s = trim_blanks(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double value = 0;
  // from_chars also accepts inf and nan, so the result may be non-finite; 1e999 is out of range
  // and gives nothing.
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string json_line(const Record& value) {
  std::string out;
  append_json(out, value, 0, 0);
  return out;
}

std::string json_indented(const Record& value) {
  std::string out;
  append_json(out, value, 2, 0);
  return out;
}

std::string record_text(const Record& value) {
  std::string out;
  append_record_text(out, value);
  return out;
}

}  // namespace corvane
