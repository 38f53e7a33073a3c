// msedge.exe for the Windows program's end-to-end tests under wine, where no real browser
// runs: it takes the report's headless arguments and writes a PNG file larger than the
// 5000 bytes that count as a picture at the --screenshot= path.
#include <cstdio>
#include <string>

#include "base/environment.h"
#include "base/paths.h"

int main(int argc, char** argv) {
  std::string shot;
  for (const auto& a : corvane::program_args(argc, argv))
    if (a.rfind("--screenshot=", 0) == 0) shot = a.substr(13);
  if (shot.empty()) return 1;
  std::FILE* f = corvane::open_file(corvane::text_path(shot), "wb");
  if (!f) return 1;
  const std::string signature = "\x89PNG\r\n\x1a\n";
  std::fwrite(signature.data(), 1, signature.size(), f);
  const std::string body(6000, '\0');
  std::fwrite(body.data(), 1, body.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
