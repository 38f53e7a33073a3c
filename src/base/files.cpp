#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/clock.h"

namespace corvane {
namespace {

#ifdef _WIN32
constexpr int NO_FOLLOW = 0;  // CREATE_NEW semantics: an existing name, link or not, fails
constexpr int BINARY = _O_BINARY;
int open_file(const fs::path& p, int flags, int mode) { return ::_wopen(p.c_str(), flags | BINARY, mode); }
int write_some(int fd, const char* data, size_t n) { return ::_write(fd, data, static_cast<unsigned>(n)); }
int read_some(int fd, char* data, size_t n) { return ::_read(fd, data, static_cast<unsigned>(n)); }
int close_file(int fd) { return ::_close(fd); }
int sync_file(int fd) { return ::_commit(fd); }
long long process_id() { return ::_getpid(); }
bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return false;
}
#else
constexpr int NO_FOLLOW = O_NOFOLLOW;
int open_file(const fs::path& p, int flags, int mode) { return ::open(p.c_str(), flags | O_CLOEXEC, mode); }
ssize_t write_some(int fd, const char* data, size_t n) { return ::write(fd, data, n); }
ssize_t read_some(int fd, char* data, size_t n) { return ::read(fd, data, n); }
int close_file(int fd) { return ::close(fd); }
int sync_file(int fd) { return ::fsync(fd); }
long long process_id() { return ::getpid(); }
bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
  return !ec;
}
#endif

[[noreturn]] void fail(int err, const std::string& what, const fs::path& p) {
  throw std::system_error(err, std::generic_category(), what + " " + path_text(p));
}

std::string random_hex(int digits) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += hex[gen() & 0xf];
  return out;
}

// Creates `p` exclusively, never through a link.
int create_new_file(const fs::path& p, int mode) {
  const int fd = open_file(p, O_WRONLY | O_CREAT | O_EXCL | NO_FOLLOW, mode);
  if (fd < 0) fail(errno, "create", p);
  return fd;
}

// Writes all of `bytes`; answers 0 or the error number.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const auto n = write_some(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (errno != EINTR) return errno ? errno : EIO;
  }
  return 0;
}

// Syncs and closes `fd` after an earlier error `err` (0 for none); answers the first error.
int finish_file(int fd, int err) {
  if (!err && sync_file(fd) != 0) err = errno;
  if (close_file(fd) != 0 && !err) err = errno;
  return err;
}

// Creates `p` and writes all of `bytes`; the file is removed again when that fails.
void write_new_file(const fs::path& p, const std::string& bytes, int mode) {
  const int fd = create_new_file(p, mode);
  if (const int err = finish_file(fd, write_all(fd, bytes))) {
    std::error_code ignored;
    fs::remove(p, ignored);
    fail(err, "write", p);
  }
}

// On Windows a file cannot be removed or replaced while any process still holds it open, and a
// program that was just ended (a browser writing its picture into it) lets go of its handles a
// moment after its end is reported: removing or replacing a temporary file is tried again for
// up to a second. Answers whether `done` succeeded.
template <class Step>
bool until_released(Step done) {
  for (int attempt = 1;; ++attempt) {
    if (done()) return true;
    if (attempt == 20) return false;
    sleep_seconds(0.05);
  }
}

void remove_temporary(const fs::path& p) {
  until_released([&p] {
    std::error_code ec, missing;
    return fs::remove(p, ec) || !fs::exists(p, missing);
  });
}

}  // namespace

AtomicFile::AtomicFile(const fs::path& target, const std::string& suffix) : target_(target) {
  static std::atomic<unsigned> counter{0};
  temp_ = target.parent_path() / text_path("." + path_text(target.filename()) + "." + std::to_string(process_id()) +
                                           "." + std::to_string(counter++) + "." + random_hex(8) + suffix);
  fd_ = create_new_file(temp_, 0600);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close_file(fd_);
  if (!committed_) remove_temporary(temp_);
}

void AtomicFile::write(std::string_view bytes) {
  if (const int err = write_all(fd_, bytes)) fail(err, "write", temp_);
}

void AtomicFile::commit() {
  const int err = finish_file(fd_, 0);
  fd_ = -1;
  if (err) fail(err, "write", temp_);
  std::error_code ec;
  if (!until_released([&] { return replace_file(temp_, target_, ec); }))
    throw std::system_error(ec, "rename to " + path_text(target_));
  committed_ = true;
}

void write_file_atomic(const fs::path& target, const std::string& bytes) {
  AtomicFile file(target);
  file.write(bytes);
  file.commit();
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  const auto read = read_regular_file(from, SIZE_MAX);
  if (read.status != FileRead::Status::ok) fail(read.status == FileRead::Status::missing ? ENOENT : EIO, "read", from);
  write_file_atomic(to, read.bytes);
}

fs::path create_temp_file(const std::string& prefix, const std::string& suffix, const std::string& bytes) {
  for (int attempt = 0;; ++attempt) {
    const auto p = temp_dir() / text_path(prefix + random_hex(16) + suffix);
    try {
      write_new_file(p, bytes, 0600);
      return p;
    } catch (const std::system_error& e) {
      // Sixteen random hex digits taken already: only by someone trying; draw again.
      if (e.code() != std::errc::file_exists || attempt == 10) throw;
    }
  }
}

FileRead read_regular_file(const fs::path& file, size_t max_bytes) {
  FileRead result;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) {
    result.status = FileRead::Status::missing;
    return result;
  }
  if (ec || status.type() != fs::file_type::regular) {
    result.status = ec ? FileRead::Status::failed : FileRead::Status::not_regular;
    return result;
  }
#ifdef _WIN32
  const int fd = open_file(file, O_RDONLY, 0);
#else
  // Non-blocking, so that a FIFO put in place after the check above still cannot hold us.
  const int fd = open_file(file, O_RDONLY | O_NONBLOCK, 0);
#endif
  if (fd < 0) return result;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close_file(fd);
    result.status = FileRead::Status::not_regular;
    return result;
  }
  char buf[65536];
  for (;;) {
    const auto n = read_some(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close_file(fd);
      return result;
    }
    if (result.bytes.size() + static_cast<size_t>(n) > max_bytes) {
      close_file(fd);
      result.bytes.clear();
      result.status = FileRead::Status::too_large;
      return result;
    }
    result.bytes.append(buf, static_cast<size_t>(n));
  }
  close_file(fd);
  result.status = FileRead::Status::ok;
  return result;
}

}  // namespace corvane
