/*
 * Turns the argument list into a ParsedOptions and provides the help text. parse_options() walks
 * the arguments once: each is matched by lookup() against the option table, takes as many values
 * as its entry says, and is stored in the matching field. The first mistake ends the walk with an
 * error message, as help ends it without one; a repeated option keeps its last value.
 */
#include "app/options.h"

#include <fmt/format.h>

#include <limits>

#include "base/record.h"

namespace corvane {
namespace {

struct Spec {
  const char* name;
  int values;  // how many values follow the option
};

constexpr Spec kOptions[] = {{"cli", 0},  {"seconds", 1}, {"no-perfetto", 0}, {"csv", 1},
                             {"report", 0}, {"serial", 1},  {"json", 0},        {"counter-test", 1},
                             {"compare", 2}, {"help", 0}};

// The option a long name or unique prefix names; the error text otherwise.
const Spec* lookup(const std::string& name, std::string& error) {
  // An exact name wins before prefixes are tried, so an option stays reachable even if another
  // name begins with it.
  for (const auto& s : kOptions)
    if (name == s.name) return &s;
  // Here --sec gives seconds, while --se fits both seconds and serial and is reported as
  // ambiguous. An empty name, as in --=5, matches nothing.
  std::vector<const Spec*> hits;
  for (const auto& s : kOptions)
    if (!name.empty() && std::string_view(s.name).starts_with(name)) hits.push_back(&s);
  if (hits.size() == 1) return hits.front();
  if (hits.empty()) {
    error = fmt::format("未知的选项: --{}", name);
  } else {
    std::string names;
    for (const auto* s : hits) names += fmt::format("{}--{}", names.empty() ? "" : ", ", s->name);
    error = fmt::format("选项 --{} 有歧义，可能是: {}", name, names);
  }
  return nullptr;
}

}  // namespace

std::string usage() {
  return "用法: corvane [-h] [--cli] [--seconds 秒数] [--no-perfetto] [--csv 文件] [--report]\n"
         "               [--serial 序列号] [--json] [--counter-test 秒数]\n"
         "               [--compare 编号A 编号B]\n"
         "\n"
         "选项:\n"
         "  -h, --help            显示本帮助并退出\n"
         "  --cli                 在控制台运行一次测试\n"
         "  --seconds 秒数        --cli 测试的时长（秒），默认 10；0 或更小为 30\n"
         "  --no-perfetto         --cli 测试不使用 Perfetto\n"
         "  --csv 文件            --cli 测试结束后把 CSV 导出到此文件\n"
         "  --report              --cli 测试结束后生成报告图片\n"
         "  --serial 序列号       --cli 测试这台手机（未给出时用 ANDROID_SERIAL，再否则用列表中第一台）\n"
         "  --json                --cli 测试最后把结果记录打印为一行 JSON\n"
         "  --counter-test 秒数   运行帧计数测试（秒数不为 0 时）\n"
         "  --compare 编号A 编号B 对比两条历史记录（编号即历史文件名），加 --json 时再打印对比记录\n"
         "\n"
         "长选项可以缩写为唯一的前缀；值可以跟在空格或 = 之后。\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  auto fail = [&](std::string message) {
    parsed.error = std::move(message);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      parsed.help = true;  // like --help, ends the parsing at once
      return parsed;
    }
    if (!arg.starts_with("--") || arg == "--") return fail(fmt::format("无法识别的参数: {}", arg));
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Split at the first =, so --csv=a=b has the value a=b, and --csv= has an empty value that
    // still counts as one.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::string error;
    const Spec* spec = lookup(name, error);
    if (!spec) return fail(error);
    const std::string full = std::string("--") + spec->name;
    std::vector<std::string> values;
    if (value) values.push_back(*value);
    if (spec->values == 0 && value) return fail(fmt::format("选项 {} 不接受值", full));
    // Values not given after = come from the next arguments, whatever they look like: --csv --json
    // takes --json as the file name, and --compare=A B gives A and B.
    while (static_cast<int>(values.size()) < spec->values) {
      if (i + 1 >= args.size())
        return fail(spec->values == 1 ? fmt::format("选项 {} 需要一个值", full)
                                      : fmt::format("选项 {} 需要 {} 个值", full, spec->values));
      values.push_back(args[++i]);
    }
    if (!values.empty()) value = values.front();
    const std::string_view key = spec->name;
    if (key == "help") {
      parsed.help = true;
      return parsed;
    } else if (key == "cli") {
      parsed.options.cli = true;
    } else if (key == "no-perfetto") {
      parsed.options.no_perfetto = true;
    } else if (key == "report") {
      parsed.options.report = true;
    } else if (key == "json") {
      parsed.options.json = true;
    } else if (key == "csv") {
      parsed.options.csv = *value;
    } else if (key == "serial") {
      parsed.options.serial = *value;
    } else if (key == "compare") {
      parsed.options.compare = std::pair(values[0], values[1]);
    } else {
      // What is left is seconds and counter-test, both whole numbers. An option with a value that
      // is added to the table needs its own branch above, or it is read as a number and stored in
      // counter_test.
      const auto n = parse_int32(*value);
      if (!n) return fail(fmt::format("选项 {} 需要整数，得到: '{}'", full, *value));
      (key == "seconds" ? parsed.options.seconds : parsed.options.counter_test) = *n;
    }
  }
  return parsed;
}

}  // namespace corvane
