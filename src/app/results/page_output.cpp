/*
 * Finds a writable folder for page files by writing an empty probe file, since only a real write
 * settles the question.
 */
#include "app/results/page_output.h"

#include <system_error>

#include "base/files.h"

namespace corvane {

fs::path page_output_dir() { return page_output_dir(base_dir() / "ui", home_dir()); }

fs::path page_output_dir(const fs::path& ui_dir, const fs::path& home) {
  std::error_code ec;
  try {
    const fs::path probe = ui_dir / ".corvane-write-test";
    write_file_atomic(probe, "");
    fs::remove(probe, ec);
    return ui_dir;
  } catch (const std::system_error&) {
  }
  const fs::path own = home / ".corvane" / "ui";
  // With ec passed, a failed creation does not throw.
  fs::create_directories(own, ec);
  return own;
}

}  // namespace corvane
