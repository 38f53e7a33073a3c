/*
 * Answers a fixed set of SQL texts about a trace by matching the text and filtering decoded rows;
 * no SQL is parsed or executed. recognise() turns the text into a Query, and answer() or
 * answer_bytes() hands it to run() with a byte source. run() sets up a Decoder for frames or
 * slices, decodes, finishes, reports notes to err and streams the rows through Out. The constants
 * are compared byte for byte, so different letter case or inner spacing makes a query unknown.
 */
#include "query.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace tp {

namespace {

// Each head ends in a blank, so the text after it starts directly with the filter or the order
// clause.
constexpr std::string_view kFramesHead =
    "select ts || ',' || dur || ',' || coalesce(jank_type,'') || ',' || coalesce(layer_name,'') as l "
    "from actual_frame_timeline_slice ";
constexpr std::string_view kFramesLike = "where layer_name like '%";
constexpr std::string_view kFramesTail = "order by ts";
// The replace() in this text is carried out by the second argument of Out::text; kNames has none,
// so its names keep their commas.
constexpr std::string_view kReleaseHead =
    "select s.ts || ',' || s.dur || ',' || replace(s.name, ',', ';') as l from slice s "
    "where s.name like 'releaseBufferCallback - %' ";
constexpr std::string_view kReleaseLike = "and s.name like '%";
constexpr std::string_view kReleaseTail = "order by s.ts";
constexpr std::string_view kNames =
    "select s.name || ',0' as l from slice s where s.name like 'releaseBufferCallback - %' "
    "group by s.name order by count(*) desc limit 6";
constexpr std::string_view kReleasePattern = "releaseBufferCallback - %";

// Quotes, blanks and '%' are refused, so a name can neither end the SQL literal nor add a run
// wildcard. '_' is accepted and later matches any one byte.
bool package_chars(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

// Matches "<like>pkg%' <tail>" and gives pkg.
std::optional<std::string> package_clause(std::string_view rest, std::string_view like, std::string_view tail) {
  if (rest.substr(0, like.size()) != like) return std::nullopt;
  rest.remove_prefix(like.size());
  const std::string end = "%' " + std::string(tail);
  // "<=" also refuses an empty name. With the tail "order by ts" the end is 3 + 11 = 14
  // characters, so at least 15 must remain.
  if (rest.size() <= end.size() || rest.substr(rest.size() - end.size()) != end) return std::nullopt;
  const auto pkg = rest.substr(0, rest.size() - end.size());
  if (!package_chars(pkg)) return std::nullopt;
  return std::string(pkg);
}

// Independent of the locale: bytes outside A to Z, including those of UTF-8 sequences, come back
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Buffered writer of the answer lines.
class Out {
 public:
  explicit Out(std::FILE* f) : f_(f) { buf_.reserve(1 << 20); }
  ~Out() { flush(); }
  void header() { buf_ += "\"l\"\n"; }
  void open() { buf_ += '"'; }
  void close() {
    buf_ += "\"\n";
    // Checked only after a whole row, so the buffer may pass 1 MiB by part of a row before it is
    // written.
    if (buf_.size() >= (1 << 20)) flush();
  }
  void num(int64_t v) {
    // The longest int64_t text, -9223372036854775808, has 20 characters. to_chars adds no
    // terminator, hence the append by range.
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    buf_.append(tmp, r.ptr);
  }
  void ch(char c) { buf_ += c; }
  // Text of a value; line breaks inside would split the row, so they print as blanks.
  void text(std::string_view s, bool commas_to_semicolons = false) {
    for (char c : s) {
      if (c == '\n' || c == '\r') c = ' ';
      else if (commas_to_semicolons && c == ',') c = ';';
      buf_ += c;
    }
  }
  void flush() {
    if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), f_);
    buf_.clear();
  }

 private:
  std::FILE* f_;
  std::string buf_;
};

int run(const Query& q, ByteSource& src, std::FILE* out, std::FILE* err, const Limits& limits) {
  Decoder::Options opt;
  opt.limits = limits;
  const bool frames = q.kind == Query::Kind::frames_of_package || q.kind == Query::Kind::frames_all;
  opt.frames = frames;
  opt.slices = !frames;
  // The filters capture this by value and so keep their own copy. For the kinds without a package
  // it is "%%" and has no effect.
  std::string pattern = "%" + q.package + "%";
  // A null layer is dropped, as SQL drops a null under LIKE. For frames_all no filter is set.
  if (q.kind == Query::Kind::frames_of_package)
    opt.keep_frame = [pattern](const std::string* layer) { return layer && sql_like(*layer, pattern); };
  if (!frames) {
    const bool with_pkg = q.kind == Query::Kind::release_of_package;
    opt.keep_slice = [pattern, with_pkg](std::string_view name) {
      return sql_like(name, kReleasePattern) && (!with_pkg || sql_like(name, pattern));
    };
  }
  // finish() comes after decode() and before the rows are read. Notes go to err and leave the exit
  // status at 0.
  Decoder d(std::move(opt));
  d.decode(src);
  d.finish();
  for (const auto& n : d.notes()) std::fprintf(err, "trace_processor: %s\n", n.c_str());

  Out o(out);
  o.header();
  if (frames) {
    d.for_each_frame([&](const FrameRow& r) {
      o.open();
      o.num(r.ts);
      o.ch(',');
      o.num(r.dur);
      o.ch(',');
      o.text(r.jank);
      o.ch(',');
      o.text(r.layer);
      o.close();
    });
  } else if (q.kind == Query::Kind::release_names) {
    // The keys are views, valid only while the storage of the row names lives. The map yields them
    // in byte order, which the stable sort below keeps among equal counts.
    std::map<std::string_view, uint64_t> counts;
    d.for_each_slice([&](const SliceRow& r) { ++counts[r.name]; });
    std::vector<std::pair<std::string_view, uint64_t>> v(counts.begin(), counts.end());
    // Most frequent first; equal counts by name, the order in which they were grouped.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (v.size() > 6) v.resize(6);
    for (const auto& [name, n] : v) {
      o.open();
      o.text(name);
      o.text(",0");
      o.close();
    }
  } else {
    d.for_each_slice([&](const SliceRow& r) {
      o.open();
      o.num(r.ts);
      o.ch(',');
      o.num(r.dur);
      o.ch(',');
      o.text(r.name, true);
      o.close();
    });
  }
  // Needed before fflush: the destructor of Out would write the last rows only after it.
  o.flush();
  std::fflush(out);
  return 0;
}

}  // namespace

std::optional<Query> recognise(std::string_view sql) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!sql.empty() && blank(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && blank(sql.back())) sql.remove_suffix(1);
  // Only one semicolon is taken, and blanks are trimmed again after it: "order by ts ;" is
  // accepted, "order by ts;;" is not.
  if (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  while (!sql.empty() && blank(sql.back())) sql.remove_suffix(1);

  if (sql == kNames) return Query{Query::Kind::release_names, {}};
  if (sql.substr(0, kFramesHead.size()) == kFramesHead) {
    const auto rest = sql.substr(kFramesHead.size());
    if (rest == kFramesTail) return Query{Query::Kind::frames_all, {}};
    if (auto pkg = package_clause(rest, kFramesLike, kFramesTail))
      return Query{Query::Kind::frames_of_package, std::move(*pkg)};
    return std::nullopt;
  }
  if (sql.substr(0, kReleaseHead.size()) == kReleaseHead) {
    const auto rest = sql.substr(kReleaseHead.size());
    if (rest == kReleaseTail) return Query{Query::Kind::release_all, {}};
    if (auto pkg = package_clause(rest, kReleaseLike, kReleaseTail))
      return Query{Query::Kind::release_of_package, std::move(*pkg)};
  }
  return std::nullopt;
}

bool sql_like(std::string_view text, std::string_view pattern) {
  // Greedy matching with a single back-track point at the last '%': linear in practice,
  // at most |text| * |pattern| steps.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      // Lets '%' match nothing at first and remembers where to resume if that fails.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '_' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Gives the last '%' one more byte and retries. For "aab" against "%ab", 'b' fails on the
      // second 'a', so matching restarts from t = 1 and succeeds.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // Pattern left over after trailing '%' means the text ended too soon, as with "ab" against
  // "%abc".
  return p == pattern.size();
}

int answer(const Query& q, const std::string& trace_path, std::FILE* out, std::FILE* err, const Limits& limits) {
  auto src = open_trace_file(trace_path);
  if (!src) {
    std::fprintf(err, "trace_processor: cannot open %s\n", trace_path.c_str());
    return 1;
  }
  return run(q, *src, out, err, limits);
}

int answer_bytes(const Query& q, const uint8_t* data, size_t size, std::FILE* out, std::FILE* err,
                 const Limits& limits) {
  MemorySource src(data, size);
  return run(q, src, out, err, limits);
}

}  // namespace tp
