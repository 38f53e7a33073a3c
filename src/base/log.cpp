#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/local_time.h"
#include "base/paths.h"

namespace corvane {

std::filesystem::path log_path() { return temp_dir() / "corvane.log"; }

void log(const std::string& message) {
  try {
#ifdef _WIN32
    constexpr const char* eol = "\r\n";
#else
    constexpr const char* eol = "\n";
#endif
    std::string entry = local_time("%Y-%m-%d %H:%M:%S") + " ";
    for (const char c : message) {
      if (c == '\n') entry += eol;
      else entry += c;
    }
    entry += eol;
    // Append mode: each fwrite of one buffer lands as one write at the file's end. The lock
    // keeps entries whole where appending is a seek and a write (Windows).
    static std::mutex lock;
    std::lock_guard guard(lock);
#ifdef _WIN32
    std::FILE* f = _wfopen(log_path().c_str(), L"ab");
#else
    std::FILE* f = std::fopen(log_path().c_str(), "ab");
#endif
    if (f) {
      std::setvbuf(f, nullptr, _IOFBF, entry.size() + 1);
      std::fwrite(entry.data(), 1, entry.size(), f);
      std::fclose(f);
    }
  } catch (...) {
  }
}

}  // namespace corvane
