// Where replace_file lets a path lead in a shared directory (sticky and
// writable by all, as /tmp): another user may plant links and files there,
// and must not be able to steer our write through them, whatever the
// machine's own settings for links and files in such directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "files.h"
#include "run_program.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr uid_t ROOT = 0, NOBODY = 65534;

std::optional<ReplaceError> write_text(const fs::path& path, std::string_view text) {
  const std::span<const std::uint8_t> pieces[] = {
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
  return replace_file(path.string(), pieces);
}

// A link is followed only when it is ours or the directory owner's; an
// existing regular file is written only when it is ours or the directory
// owner's. Anything else is refused as an open would refuse it, and leaves
// no trace: nothing created through a dangling link, no temporary file.
TEST(ReplaceFileInSharedDirectory, FollowsAndWritesOnlyWhatIsOursOrTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links and files as another user";
  const TempDir tmp;
  const fs::path shared = tmp / "shared", theirs = tmp / "theirs", sealed = tmp / "sealed";
  const fs::path target = sealed / "target";
  fs::create_directory(shared);
  fs::create_directory(theirs);
  fs::create_directory(sealed);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sealed.c_str(), 0700), 0);  // nobody can reach target but through us

  struct Case {
    const char* what;
    fs::path planted;  // a link, or with an empty link_to a file (mode 04777), or a FIFO
    fs::path link_to;
    uid_t owner;       // of what is planted
    fs::path written;  // the path given to replace_file
    bool followed;     // the bytes go to target; if not, refused
  };
  const Case cases[] = {
      {"another user's link", shared / "out", target, NOBODY, shared / "out", false},
      {"another user's dangling link", shared / "out", sealed / "new", NOBODY, shared / "out", false},
      {"another user's link on the way", shared / "hop", sealed, NOBODY, shared / "hop" / "target", false},
      {"another user's file", shared / "out", {}, NOBODY, shared / "out", false},
      {"another user's FIFO", shared / "out", "fifo", NOBODY, shared / "out", false},
      {"our own link", shared / "out", target, ROOT, shared / "out", true},
      {"the directory owner's link", theirs / "out", target, NOBODY, theirs / "out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target, "root's");
    const bool fifo = c.link_to == "fifo";
    int reader = -1;
    if (c.link_to.empty()) {
      write_file(c.planted, "theirs");
      ASSERT_EQ(::chown(c.planted.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(c.planted.c_str(), 04777), 0);  // after chown, which clears the bit
    } else if (fifo) {
      ASSERT_EQ(::mkfifo(c.planted.c_str(), 0666), 0);
      ASSERT_EQ(::chown(c.planted.c_str(), c.owner, c.owner), 0);
      // Its reader, as the other user would hold it: a write that went
      // ahead would not wait, and would be seen here.
      reader = ::open(c.planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      fs::create_symlink(c.link_to, c.planted);
      ASSERT_EQ(::lchown(c.planted.c_str(), c.owner, c.owner), 0);
    }

    const auto error = write_text(c.written, "new");
    EXPECT_EQ(error ? error->io.code : 0, c.followed ? 0 : EACCES);
    if (error) {
      EXPECT_EQ(error->stage, ReplaceError::Open);
    }
    EXPECT_EQ(read_file(target), c.followed ? "new" : "root's");
    EXPECT_EQ(names_in(sealed), std::vector<std::string>{"target"});
    EXPECT_EQ(names_in(c.planted.parent_path()), std::vector<std::string>{c.planted.filename()});
    struct stat st;
    ASSERT_EQ(::lstat(c.planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    if (c.link_to.empty()) {
      EXPECT_EQ(read_file(c.planted), "theirs");
      EXPECT_EQ(st.st_mode & 07777, 04777u);
    } else if (fifo) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      char got[16];
      EXPECT_LE(::read(reader, got, sizeof got), 0) << "the FIFO was written";
      ::close(reader);
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    fs::remove(c.planted);
    fs::remove(sealed / "new");  // so that one case's fault does not show in the next
  }
}

}  // namespace
}  // namespace common
