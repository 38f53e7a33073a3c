// Files that others can see: written whole or not at all, created without following links,
// and read without ever blocking on something that is not a regular file.
#pragma once

#include <cstddef>
#include <string>

#include "base/paths.h"

namespace corvane {

// Writes `bytes` to a fresh owner-only file beside `target`, created exclusively (a link
// planted under its name is never followed), and renames it over `target`, so a reader sees
// the old file or the new one, never a part. Throws std::system_error.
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
