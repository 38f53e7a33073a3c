// Files that others can see: whole or nothing, never through a planted link, never a block.
#include "base/files.h"

#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "scratch.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane {
namespace {

using testing::read_file;

// Every test works inside one scratch folder, which also stands in for both user folders, so
// listing it shows whatever the code under test left behind. The members must keep their order:
// dir_ refers into scratch_, and folders_ is built from dir_.
class Files : public ::testing::Test {
 protected:
  // Looks at the entry itself, not at what a link points to.
  static fs::perms perms_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }
  // Used as a temporary, the stream closes at the end of its statement, so the bytes are on file
  // before the next line reads them.
  static std::ofstream writer(const fs::path& p) { return std::ofstream(p, std::ios::binary); }
  // A set, because directory iteration has no defined order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  testing::ScratchDir scratch_{"corvane-files-"};
  const fs::path& dir_ = scratch_.path();
  testing::ScopedUserFolders folders_{dir_, dir_};
};

constexpr auto OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(Files, AtomicWriteReplacesTheFileOrFailsLeavingNothing) {
  // 14 bytes against the 4 of "ours": writing over them without truncating would leave a tail that
  // the comparison catches.
  writer(dir_ / "out.csv") << "old and longer";
  write_file_atomic(dir_ / "out.csv", "ours");
  EXPECT_EQ(read_file(dir_ / "out.csv"), "ours");
  // A failed write leaves nothing behind and tells why.
  EXPECT_THROW(write_file_atomic(dir_ / "missing" / "out.csv", "x"), std::system_error);
  // Here the parent exists and the target itself is the obstacle; the listing below would show any
  // leftover from the attempt.
  fs::create_directory(dir_ / "taken");
  EXPECT_THROW(write_file_atomic(dir_ / "taken", "x"), std::system_error);
  EXPECT_EQ(names(), (std::set<std::string>{"out.csv", "taken"}));
}

#ifndef _WIN32
// Links and permission bits as POSIX has them (Windows has neither for its users' files).
TEST_F(Files, AtomicWriteReplacesAPlantedLinkInsteadOfFollowingIt) {
  writer(dir_ / "theirs") << "theirs";
  // Had the write gone through the link, "theirs" would now read "ours" and out.csv would still be
  // a link.
  fs::create_symlink(dir_ / "theirs", dir_ / "out.csv");
  write_file_atomic(dir_ / "out.csv", "ours");
  EXPECT_EQ(read_file(dir_ / "theirs"), "theirs");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.csv"));
  EXPECT_EQ(read_file(dir_ / "out.csv"), "ours");
  EXPECT_EQ(perms_of(dir_ / "out.csv"), OWNER_ONLY);
  EXPECT_EQ(names(), (std::set<std::string>{"theirs", "out.csv"}));
}
#endif

TEST_F(Files, AnAtomicFileShowsOnlyAtItsCommit) {
  const auto target = dir_ / "trace.gz";
  struct Case { const char* what; bool by_name; bool commit; std::string want; };
  for (const auto& c : {Case{"written in pieces", false, true, "new bytes"}, Case{"dropped", false, false, "old"},
                        Case{"filled by another program", true, true, "new bytes"}}) {
    writer(target) << "old";
    {
      // The inner block ends the AtomicFile's life before the checks, so the uncommitted case also
      // covers what its destructor does.
      AtomicFile file(target);
      EXPECT_EQ(file.path().parent_path(), dir_) << c.what;
      if (c.by_name) {
        writer(file.path()) << "new bytes";
      } else {
        file.write("new ");
        file.write("bytes");
      }
      // Holds even after both pieces are written: until commit, readers of the target get the old
      // bytes.
      EXPECT_EQ(read_file(target), "old") << c.what;
      if (c.commit) file.commit();
    }
    EXPECT_EQ(read_file(target), c.want) << c.what;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"trace.gz"}) << c.what;
#ifndef _WIN32
    // A dropped file leaves the target as writer() made it, with bits that depend on the umask, so
    // only committed ones are checked.
    if (c.commit) {
      EXPECT_EQ(perms_of(target), OWNER_ONLY) << c.what;
    }
#endif
  }
}

TEST_F(Files, TemporaryFilesGetNamesOfTheirOwnAndOwnerOnlyPermissions) {
  // Both calls pass the same prefix and suffix, so only what the function puts between them can
  // tell the names apart.
  const auto a = create_temp_file("corvane_metrics_1_", ".csv", "rows");
  const auto b = create_temp_file("corvane_metrics_1_", ".csv");
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), dir_);
    EXPECT_EQ(p.filename().string().rfind("corvane_metrics_1_", 0), 0u) << p;
    EXPECT_EQ(p.extension(), ".csv");
#ifndef _WIN32
    EXPECT_EQ(perms_of(p), OWNER_ONLY) << p;
#endif
  }
  EXPECT_EQ(read_file(a), "rows");
  EXPECT_EQ(read_file(b), "");
}

TEST_F(Files, ReadsOnlyRegularFilesWithinTheirLimitAndNeverBlocks) {
  using Status = FileRead::Status;
  writer(dir_ / "small") << "12345";
  fs::create_directory(dir_ / "folder");
  struct Case { const char* name; size_t limit; Status status; std::string bytes; };
  // The limit is inclusive: 5 bytes pass at 5, while at 4 the read is refused with no partial
  // bytes.
  std::vector<Case> cases{Case{"small", 5, Status::ok, "12345"}, Case{"small", 4, Status::too_large, ""},
                          Case{"folder", 100, Status::not_regular, ""}, Case{"missing", 100, Status::missing, ""}};
#ifndef _WIN32
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  cases.push_back(Case{"fifo", 100, Status::not_regular, ""});
#endif
  for (const auto& c : cases) {
    const auto got = read_regular_file(dir_ / c.name, c.limit);
    EXPECT_EQ(got.status, c.status) << c.name << " within " << c.limit;
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace corvane
