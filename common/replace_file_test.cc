#include "common/replace_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/testing/run_program.h"

namespace common {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  static std::string contents(const fs::path& p) { return testing_support::read_file(p); }
  static void put(const fs::path& p, std::string_view text) {
    testing_support::write_file(p, std::string(text));
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  // A file holding text that anyone may write, in a directory only root may
  // add to: another user can write it only in place.
  fs::path sealed_file(std::string_view text) const {
    const fs::path sealed = dir_ / "sealed", file = sealed / "file";
    fs::create_directory(sealed);
    put(file, text);
    for (const auto& [path, mode] : {std::pair{file, 0666}, {sealed, 0755}, {dir_, 0755}}) {
      if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
    }
    return file;
  }
  static std::optional<ReplaceError> write(const fs::path& p, std::string_view a, std::string_view b) {
    const std::span<const std::uint8_t> pieces[] = {
        {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
        {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}};
    return replace_file(p.string(), pieces);
  }

  testing_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(ReplaceFile, CreatesAndReplacesLeavingNothingElse) {
  const fs::path out = dir_ / "out.bin";
  ASSERT_FALSE(write(out, "hello ", "world"));
  EXPECT_EQ(contents(out), "hello world");
  ::chmod(out.c_str(), 0640);
  ASSERT_FALSE(write(out, "", "second"));
  EXPECT_EQ(contents(out), "second");
  EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, FollowsLinksToTheFileTheyName) {
  put(dir_ / "real", "old");
  fs::create_symlink("real", dir_ / "link");
  fs::create_symlink(dir_ / "not-yet", dir_ / "dangling");
  ASSERT_FALSE(write(dir_ / "link", "new", ""));
  ASSERT_FALSE(write(dir_ / "dangling", "made", ""));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(contents(dir_ / "real"), "new");
  EXPECT_EQ(contents(dir_ / "not-yet"), "made");
  EXPECT_EQ(entries(), 4u);
}

TEST_F(ReplaceFile, ReportsTheErrorADirectOpenGives) {
  struct Case {
    fs::path path;
    ReplaceError::Stage stage;
    std::string_view kind;
  };
  put(dir_ / "file", "kept");
  const Case cases[] = {{dir_ / "missing" / "out.bin", ReplaceError::Open, "NotFound"},
                        {dir_, ReplaceError::Open, "IsADirectory"},
                        {dir_ / "file" / ".", ReplaceError::Open, "NotADirectory"},
                        {dir_ / "file/", ReplaceError::Open, "IsADirectory"},
                        {dir_ / "missing" / ".", ReplaceError::Open, "NotFound"},
                        {"/dev/full", ReplaceError::Write, "StorageFull"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto error = write(c.path, "data", "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->stage, c.stage);
    EXPECT_EQ(error->io.kind, c.kind);
  }
  EXPECT_EQ(contents(dir_ / "file"), "kept");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, FailedWriteLeavesTheOldFileIntact) {
  const fs::path out = dir_ / "precious";
  put(out, "keep me");
  // In a child: a file-size limit makes the write fail with EFBIG.
  const auto write_over_limit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto error = write(out, "much longer", " than four bytes");
    std::_Exit(error && error->io.kind == "FileTooLarge" ? 7 : 1);
  };
  EXPECT_EXIT(write_over_limit(), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(contents(out), "keep me");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, ASignalDuringTheWriteLeavesNothingBehind) {
  const fs::path out = dir_ / "precious";
  put(out, "keep me");
  // Past the file-size limit the kernel sends SIGXFSZ, which ends the
  // process in the middle of the write.
  const auto killed_mid_write = [&] {
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)write(out, "much longer", " than four bytes");
    std::_Exit(0);
  };
  EXPECT_EXIT(killed_mid_write(), ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(contents(out), "keep me");
  EXPECT_EQ(entries(), 1u);
}

// Zero runs become holes in a regular file and real zeros in a stream; both
// read back the same bytes.
TEST_F(ReplaceFile, ZeroRunsReadBackAsZeros) {
  const std::string_view ab = "ab";
  const FilePiece pieces[] = {
      ZeroRun{3}, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ab.data()), 2),
      ZeroRun{0}, ZeroRun{3 << 20}};
  const std::string expected = std::string(3, '\0') + "ab" + std::string(3 << 20, '\0');

  const fs::path file = dir_ / "sparse";
  ASSERT_FALSE(replace_file(file.string(), pieces));
  EXPECT_EQ(contents(file), expected);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string through_fifo;
  std::thread reader([&] { through_fifo = contents(fifo); });
  ASSERT_FALSE(replace_file(fifo.string(), pieces));
  reader.join();
  EXPECT_EQ(through_fifo, expected);
}

// Produced runs arrive a block at a time; a producer that fails ends the
// write as a failure of its own stage and leaves the destination as it was.
TEST_F(ReplaceFile, ProducedRunsAreWrittenOrLeaveTheFileAlone) {
  const std::uint64_t len = (5 << 20) + 3;
  const auto byte_at = [](std::uint64_t at) { return static_cast<std::uint8_t>(at * 7 + (at >> 20)); };
  const auto produce = [&](std::optional<std::uint64_t> fail_at) {
    return ProducedRun{len,
                       [&, fail_at](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<IoError> {
                         if (fail_at && at + out.size() > *fail_at) return unexpected_eof();
                         for (std::size_t i = 0; i < out.size(); ++i) out[i] = byte_at(at + i);
                         return std::nullopt;
                       }};
  };
  std::string expected = "<";
  for (std::uint64_t at = 0; at < len; ++at) expected += static_cast<char>(byte_at(at));
  const std::string_view open = "<";
  const FilePiece pieces[] = {
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(open.data()), 1),
      produce(std::nullopt)};
  const fs::path out = dir_ / "out";
  ASSERT_FALSE(replace_file(out.string(), pieces));
  EXPECT_EQ(contents(out), expected);

  const FilePiece failing[] = {ZeroRun{10}, produce(3 << 20)};
  const auto error = replace_file(out.string(), failing);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->stage, ReplaceError::Produce);
  EXPECT_EQ(error->io.kind, "UnexpectedEof");
  EXPECT_EQ(contents(out), expected);
  EXPECT_EQ(entries(), 1u);
}

// A range of another file is copied with its holes kept as holes, and the
// check sees every byte of it in order, holes as counts of zeros; a check
// that refuses leaves the destination as it was.
TEST_F(ReplaceFile, CopiedRangesKeepTheirHolesAndAreChecked) {
  const fs::path source = dir_ / "source", out = dir_ / "out";
  std::string block((1 << 20) + 7, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 + 1);
  const std::uint64_t size = (3 << 20) + 100, from = 4000, len = size - 50 - from;
  testing_support::write_sparse(source, size, {{5000, "abc"}, {2 << 20, block}});
  const std::string whole = contents(source);
  auto file = open_for_reading(source.string());
  ASSERT_TRUE(file.ok());
  struct Seen {
    std::uint64_t data = 0, zeros = 0;
    std::string bytes;
  };
  Seen seen;
  const auto copy = [&](bool refuse) {
    seen = {};
    return CopiedRange{&*file, from, len,
                       [&, refuse](std::span<const std::uint8_t> data, std::uint64_t zeros) -> std::optional<IoError> {
                         seen.data += data.size();
                         seen.zeros += zeros;
                         seen.bytes.append(data.begin(), data.end());
                         seen.bytes.append(zeros, '\0');
                         if (refuse && seen.data + seen.zeros == len) return unexpected_eof();
                         return std::nullopt;
                       }};
  };
  const FilePiece pieces[] = {ZeroRun{2}, copy(false)};
  ASSERT_FALSE(replace_file(out.string(), pieces));
  EXPECT_EQ(contents(out), std::string(2, '\0') + whole.substr(from, len));
  EXPECT_EQ(seen.bytes, whole.substr(from, len));
  EXPECT_GT(seen.zeros, std::uint64_t{1} << 20);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, block.size() + (64 << 10));

  const FilePiece refused[] = {copy(true)};
  const auto error = replace_file(out.string(), refused);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->stage, ReplaceError::Produce);
  EXPECT_EQ(contents(out), std::string(2, '\0') + whole.substr(from, len));
  EXPECT_EQ(entries(), 2u);
}

// Runs f in a child process as the unprivileged user nobody, and returns
// its exit code; skips the test when this process may not switch users.
int as_nobody(const std::function<int()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing_support::own_process_group();
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(99);
    std::_Exit(f());
  }
  return testing_support::StartedProgram(pid).wait();
}

// What a direct open for writing refuses, replace_file refuses too, and
// leaves alone: a read-only file (for a user other than root) and a loop of
// symbolic links.
TEST_F(ReplaceFile, RefusesWhatADirectOpenRefuses) {
  put(dir_ / "a", "");
  fs::remove(dir_ / "a");
  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  auto error = write(dir_ / "a", "new", "");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->stage, ReplaceError::Open);
  EXPECT_EQ(error->io.kind, "FilesystemLoop");
  EXPECT_TRUE(fs::is_symlink(dir_ / "a"));

  put(dir_ / "read-only", "keep");
  ::chmod((dir_ / "read-only").c_str(), 0444);
  ::chmod(dir_.c_str(), 0777);
  const int code = as_nobody([&] {
    const auto e = write(dir_ / "read-only", "new", "");
    return e && e->stage == ReplaceError::Open && e->io.kind == "PermissionDenied" ? 0 : 1;
  });
  if (code == 99) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(contents(dir_ / "read-only"), "keep");
}

// The new file keeps the old one's owner and group where the process may
// set them; where it may not, it loses the set-user-ID bit with them.
TEST_F(ReplaceFile, KeepsOwnerAndGroupWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  const fs::path theirs = dir_ / "theirs", mine = dir_ / "mine";
  put(theirs, "old");
  ASSERT_EQ(::chown(theirs.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 04755), 0);
  ASSERT_FALSE(write(theirs, "new", ""));
  struct stat st;
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // Root's set-user-ID file, writable by all, replaced by nobody.
  put(mine, "old");
  ASSERT_EQ(::chmod(mine.c_str(), 04666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(as_nobody([&] { return write(mine, "new", "") ? 1 : 0; }), 0);
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(contents(mine), "new");
}

// A file we may write in a directory we may not add to is written in
// place. A file-size limit is found before any byte changes; otherwise
// the file ends with exactly the new bytes, shorter or longer.
TEST_F(ReplaceFile, InPlaceWritesFailBeforeChangingAnything) {
  const fs::path file = sealed_file("old content, longer than the new");
  const int code = as_nobody([&] {
    // Bytes produced as they are written that fail at their end (a source
    // changed under them) fail before the first byte changes.
    constexpr std::uint64_t PRODUCED = 3 << 20;
    const FilePiece changing[] = {
        ProducedRun{PRODUCED, [](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<IoError> {
                      std::fill(out.begin(), out.end(), 'x');
                      return at + out.size() == PRODUCED ? std::optional(unexpected_eof()) : std::nullopt;
                    }}};
    const auto changed = replace_file(file.string(), changing);
    if (!changed || changed->stage != ReplaceError::Produce) return 5;
    if (testing_support::read_file(file) != "old content, longer than the new") return 6;

    const rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    const auto too_big = write(file, "0123456789", "");
    if (!too_big || too_big->io.kind != "FileTooLarge") return 1;
    if (testing_support::read_file(file) != "old content, longer than the new") return 2;
    if (write(file, "short", "")) return 3;
    return testing_support::read_file(file) == "short" ? 0 : 4;
  });
  if (code == 99) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path().filename(), "file");
}

// A file written in place is never one of the run's inputs: refused
// before a byte changes. Any other is written from a copy of what its
// pieces gave, read and checked whole before its first byte changes: a
// producer is asked once, so what it would give a second time (a source
// that changed since) never reaches the file.
TEST_F(ReplaceFile, InPlaceNeverOverAnInputAndWrittenFromBytesCheckedFirst) {
  const fs::path file = sealed_file("old content");
  const int code = as_nobody([&] {
    const int input = ::open(file.c_str(), O_RDONLY);
    const FileId inputs[] = {file_id(input)};
    const std::string_view text = "new";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    const FilePiece new_bytes[] = {bytes};
    const auto refused = replace_file(file.string(), new_bytes, inputs);
    if (refused->stage != ReplaceError::Open || refused->io.kind != "PermissionDenied") return 1;
    if (refused->left_incomplete || testing_support::read_file(file) != "old content") return 2;

    // Past what is held in memory, so the copy goes to a temporary file;
    // a second pass would fail halfway.
    constexpr std::uint64_t PRODUCED = (64 << 20) + 3;
    int passes = 0;
    const FilePiece once[] = {
        bytes, ZeroRun{5},
        ProducedRun{PRODUCED, [&](std::uint64_t at, std::span<std::uint8_t> out) -> std::optional<IoError> {
                      std::fill(out.begin(), out.end(), 'x');
                      if (at == 0) ++passes;
                      return passes == 2 && at != 0 ? std::optional(unexpected_eof()) : std::nullopt;
                    }}};
    // No room for the copy where temporary files go: the error says where,
    // and the file is as it was.
    ::setenv("TMPDIR", "/nonexistent", 1);
    const auto no_room = replace_file(file.string(), once);
    if (!no_room || no_room->left_incomplete || no_room->io.kind != "NotFound" ||
        !no_room->io.message.ends_with("in /nonexistent: No such file or directory")) {
      return 6;
    }
    if (testing_support::read_file(file) != "old content") return 7;
    ::unsetenv("TMPDIR");
    passes = 0;
    if (replace_file(file.string(), once)) return 3;
    const std::string got = testing_support::read_file(file);
    if (passes != 1 || got.size() != 3 + 5 + PRODUCED) return 4;
    return got.starts_with(std::string("new") + std::string(5, '\0') + "xxx") && got.ends_with("xxx") ? 0 : 5;
  });
  if (code == 99) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(code, 0);
}

// A copy that memory cannot hold (an address-space limit) is made in a
// file instead, and the file written in place from it.
TEST_F(ReplaceFile, InPlaceCopyGoesToAFileWhereMemoryIsShort) {
  SKIP_WITHOUT_ADDRESS_SPACE_LIMITS();
  const fs::path file = sealed_file("old content");
  constexpr std::uint64_t PRODUCED = 60 << 20;  // held in memory where memory allows
  const int code = as_nobody([&] {
    // Room for the run's own blocks, not for the copy.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 10;
    const rlimit limit{pages * ::sysconf(_SC_PAGESIZE) + (24 << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 11;
    const FilePiece pieces[] = {
        ProducedRun{PRODUCED, [](std::uint64_t, std::span<std::uint8_t> out) -> std::optional<IoError> {
                      std::fill(out.begin(), out.end(), 'x');
                      return std::nullopt;
                    }}};
    if (const auto error = replace_file(file.string(), pieces)) return error->io.kind == "OutOfMemory" ? 1 : 2;
    return 0;
  });
  if (code == 99) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fs::file_size(file), PRODUCED);
}

// Without /proc (a rescue system's chroot) the new file still has no name
// until it is complete, where the process may name it by its descriptor.
TEST_F(ReplaceFile, WithoutProcTheNewFileHasNoNameUntilComplete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  const fs::path out = dir_ / "out";
  put(out, "old");
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing_support::own_process_group();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      std::_Exit(99);
    }
    bool alone = true;  // nothing but the destination while the bytes go in
    const FilePiece pieces[] = {ProducedRun{3, [&](std::uint64_t, std::span<std::uint8_t> bytes) {
                                              alone = alone && testing_support::names_in(dir_) ==
                                                                   std::vector<std::string>{"out"};
                                              std::fill(bytes.begin(), bytes.end(), 'n');
                                              return std::optional<IoError>();
                                            }}};
    const bool written = !replace_file(out.string(), pieces);
    std::_Exit(!written ? 1 : !alone ? 2 : 0);
  }
  const int code = testing_support::StartedProgram(pid).wait();
  if (code == 99) GTEST_SKIP() << "cannot hide /proc here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(contents(out), "nnn");
  EXPECT_EQ(entries(), 1u);
}

// Where the new file has a name while it is written (no /proc, and a user
// who may not name a file by its descriptor), an exception thrown through
// the write (memory that ran out) still removes it.
TEST_F(ReplaceFile, AnExceptionThroughTheWriteLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  const fs::path out = dir_ / "out";
  put(out, "old");
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing_support::own_process_group();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(99);
    }
    bool named = false;  // the temporary file had a name while written
    const FilePiece pieces[] = {ProducedRun{3, [&](std::uint64_t, std::span<std::uint8_t>) -> std::optional<IoError> {
                                              named = testing_support::names_in(dir_).size() == 2;
                                              throw std::bad_alloc();
                                            }}};
    try {
      (void)replace_file(out.string(), pieces);
    } catch (const std::bad_alloc&) {
      std::_Exit(!named ? 1 : testing_support::names_in(dir_) == std::vector<std::string>{"out"} ? 0 : 2);
    }
    std::_Exit(3);
  }
  const int code = testing_support::StartedProgram(pid).wait();
  if (code == 99) GTEST_SKIP() << "cannot hide /proc here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(contents(out), "old");
}

// Killed outright in the middle of the write (no handler can run), the
// run leaves no temporary file behind: the new file has no name yet.
TEST_F(ReplaceFile, KilledMidWriteLeavesNothingBehind) {
  const fs::path out = dir_ / "precious";
  put(out, "keep me");
  const auto killed_mid_write = [&] {
    const FilePiece pieces[] = {ProducedRun{4 << 20, [](std::uint64_t at, std::span<std::uint8_t> bytes) {
                                              if (at != 0) ::raise(SIGKILL);
                                              std::fill(bytes.begin(), bytes.end(), 7);
                                              return std::optional<IoError>();
                                            }}};
    (void)replace_file(out.string(), pieces);
    std::_Exit(0);
  };
  EXPECT_EXIT(killed_mid_write(), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(contents(out), "keep me");
  EXPECT_EQ(entries(), 1u);
}

// ---- Shared directories ------------------------------------------------------

// Where replace_file lets a path lead in a shared directory (sticky and
// writable by all, as /tmp): another user may plant links and files there,
// and must not be able to steer our write through them, whatever the
// machine's own settings for links and files in such directories.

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

// Where a write would go, found without writing: links followed to a file
// not made yet, a FIFO not opened (it would wait for a reader), and what
// the open would refuse refused with its errno.
TEST(FindOutputPlace, FollowsLinksAndRefusesAsTheOpenWould) {
  const testing_support::TempDir dir;
  testing_support::write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("later", dir / "dangling");
  struct stat dir_st;
  ASSERT_EQ(::stat(dir.path().c_str(), &dir_st), 0);

  const auto through_link = find_output_place((dir / "dangling").string());
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->name, "later");
  EXPECT_EQ(through_link->dir_ino, dir_st.st_ino);
  EXPECT_FALSE(through_link->existing);
  const auto fifo = find_output_place((dir / "fifo").string());
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(fifo->existing && S_ISFIFO(fifo->existing->st_mode));

  struct Case {
    std::string path;
    int code;
  };
  const Case refused[] = {{(dir / "nodir" / "new").string(), ENOENT},
                          {dir.path().string(), EISDIR},
                          {(dir / "new/").string(), EISDIR},
                          {(dir / "file/").string(), ENOTDIR},
                          {(dir / "file" / "new").string(), ENOTDIR}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    const auto place = find_output_place(c.path);
    ASSERT_FALSE(place);
    EXPECT_EQ(place.error().stage, ReplaceError::Open);
    EXPECT_EQ(place.error().io.code, c.code);
  }
}

}  // namespace
}  // namespace common
