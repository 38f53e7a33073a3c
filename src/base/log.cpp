#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/local_time.h"
#include "base/paths.h"

namespace corvane {
namespace {

#ifdef _WIN32
constexpr const char* EOL = "\r\n";

// Appends the entry; the log is the user's own file in the user's own temporary folder.
void append_entry(const fs::path& path, const std::string& entry) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size + entry.size() > LOG_ROTATE_BYTES) {
    auto old = path;
    old += ".1";
    fs::rename(path, old, ec);
  }
  if (std::FILE* f = _wfopen(path.c_str(), L"ab")) {
    std::setvbuf(f, nullptr, _IOFBF, entry.size() + 1);
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
  }
}
#else
constexpr const char* EOL = "\n";

// The log in a shared temporary folder: opened without following a link, and only written
// when it is a regular file of ours, so that no one else's file receives our entries.
int open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void append_entry(const fs::path& path, const std::string& entry) {
  int fd = open_log(path);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) + entry.size() > LOG_ROTATE_BYTES) {
    // One old file is kept. Where it cannot be renamed (another user's corvane.log.1 sits in
    // the way) the log starts again, so that it stays bounded either way.
    auto old = path;
    old += ".1";
    if (::rename(path.c_str(), old.c_str()) == 0) {
      ::close(fd);
      if ((fd = open_log(path)) < 0) return;
    } else if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return;
    }
  }
  // O_APPEND: one write of the whole entry lands at the file's end in one piece.
  const auto written = ::write(fd, entry.data(), entry.size());
  (void)written;  // logging never fails outward
  ::close(fd);
}
#endif

}  // namespace

std::filesystem::path log_path() { return temp_dir() / "corvane.log"; }

void log(const std::string& message) {
  try {
    std::string entry = local_time("%Y-%m-%d %H:%M:%S") + " ";
    for (const char c : message) {
      if (c == '\n') entry += EOL;
      else entry += c;
    }
    entry += EOL;
    // The lock keeps entries whole where appending is a seek and a write (Windows) and makes
    // the size check and the rotation one step within the process.
    static std::mutex lock;
    std::lock_guard guard(lock);
    append_entry(log_path(), entry);
  } catch (...) {
  }
}

}  // namespace corvane
