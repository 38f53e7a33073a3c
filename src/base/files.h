// Files that others can see: written whole or not at all, created without following links,
// and read without ever blocking on something that is not a regular file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace corvane {

// A file that takes `target`'s place whole or not at all. It is written under a fresh
// owner-only name beside `target`, created exclusively (a link planted under that name is
// never followed), and commit() renames it over `target`, so a reader sees the old file or
// the new one, never a part. Dropped without a commit it is removed, and `target` keeps what
// it held. The bytes come through write(), or from another program that opens path() itself;
// one that goes by the name's extension (a browser writing a picture) is given a `suffix`
// that ends in the target's extension.
class AtomicFile {
 public:
  explicit AtomicFile(const fs::path& target, const std::string& suffix = ".tmp");  // throws std::system_error
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const fs::path& path() const { return temp_; }
  void write(std::string_view bytes);  // throws std::system_error
  // Puts the bytes on the disk, then the file in `target`'s place. Throws std::system_error.
  void commit();

 private:
  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// `bytes` in `target`'s place through an AtomicFile. Throws std::system_error.
void write_file_atomic(const fs::path& target, const std::string& bytes);

// Copies `from` over `to` the same way. Throws std::system_error.
void copy_file_atomic(const fs::path& from, const fs::path& to);

// A new file in the temporary directory named <prefix><random><suffix> that holds `bytes`,
// created exclusively with owner-only permissions: a name that another user chose in
// advance, or a link planted there, can never be the one written. Throws std::system_error.
fs::path create_temp_file(const std::string& prefix, const std::string& suffix, const std::string& bytes = {});

// A regular file's bytes, at most `max_bytes` of them. A FIFO, device or folder is never
// opened for reading, so the call never blocks on one.
struct FileRead {
  enum class Status { ok, missing, not_regular, too_large, failed };
  Status status = Status::failed;
  std::string bytes;
};
FileRead read_regular_file(const fs::path& file, size_t max_bytes);

}  // namespace corvane
