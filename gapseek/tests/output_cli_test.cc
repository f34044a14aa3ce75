// Runs the built gapseek with output files whose path others may change or
// plant things in, or that name a stream, and checks where the bytes end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/testing/run_program.h"
#include "digest/testing/md5_hex.h"

namespace {

namespace fs = std::filesystem;
using testing_support::crc_of;
using testing_support::hex32;
using testing_support::md5_hex;
using testing_support::Outcome;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A loop device over a file, detached when it goes; its path empty, and
// losetup's message kept, where none could be set up.
struct LoopDevice {
  explicit LoopDevice(const fs::path& file) {
    const Outcome setup =
        testing_support::run_program("/bin/sh", {"-c", "exec losetup -f --show \"$0\"", file.string()});
    if (setup.status == 0 && !setup.out.empty()) path = setup.out.substr(0, setup.out.size() - 1);
    error = setup.err;
  }
  ~LoopDevice() {
    if (!path.empty()) testing_support::run_program("/bin/sh", {"-c", "exec losetup -d \"$0\"", path});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  std::string path, error;
};

// "0123456789abcdef" missing its last six bytes, found at 2 in the source.
class GapseekOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "in", "0123456789");
    write_file(dir_ / "source", "xxabcdefxx");
  }
  // All but the output file.
  std::vector<std::string> args() const {
    return {"missing-end", (dir_ / "in").string(), "16", hex32(crc_of(TARGET)), (dir_ / "source").string()};
  }
  Outcome gapseek(const std::string& output, const testing_support::RunOptions& options = {}) const {
    std::vector<std::string> all = args();
    all.push_back(output);
    return testing_support::run_program(GAPSEEK_PATH, all, options);
  }
  static std::string found(const std::string& then) {
    return "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\nFound at 2, md5 " + md5_hex(TARGET) +
           "\n" + then;
  }
  static std::string wrote(const std::string& name) { return found("  wrote \"" + name + "\"\n"); }

  inline static const std::string TARGET = "0123456789abcdef";
  TempDir dir_;
};

// Another user's link in a shared directory (sticky, writable by all) is
// not followed, so it cannot send the output over a file only we may write.
TEST_F(GapseekOutput, AnotherUsersLinkInASharedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const fs::path shared = dir_ / "shared", sealed = dir_ / "sealed", link = shared / "out";
  fs::create_directory(shared);
  fs::create_directory(sealed);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(sealed.c_str(), 0700), 0);
  write_file(sealed / "target", "root's");
  fs::create_symlink(sealed / "target", link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

  const Outcome got = gapseek(link.string());
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "\nerror opening output file \"" + link.string() +
                         "\": Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }\n\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(read_file(sealed / "target"), "root's");
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"out"});
}

// What is opened is checked again: our own FIFO in a shared directory,
// swapped for another user's file between the look and the open, is refused
// and the file left as it was.
TEST_F(GapseekOutput, NameSwappedBeforeTheOpenIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another user";
  const fs::path shared = dir_ / "shared", out = shared / "swapped";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
  const auto swap = [&] {
    fs::remove(out);
    write_file(out, "theirs");
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  };
  const Outcome got = gapseek(out.string(), testing_support::paused_at("openat", 1, swap, {{"FAULT_PATH", "swapped"}}));
  EXPECT_EQ(got.out, found(""));
  EXPECT_EQ(got.err, "Error writing output_file \"" + out.string() +
                         "\": Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(read_file(out), "theirs");
}

// Without /proc no unnamed temporary file can be given a name: a named one
// takes its place.
TEST_F(GapseekOutput, WrittenWithoutProc) {
#if defined(TESTING_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizers' own runtime needs /proc";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to unmount /proc in a namespace of its own";
  const std::string out = (dir_ / "out").string();
  std::vector<std::string> all = {"-m", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\"", GAPSEEK_PATH};
  for (const std::string& arg : args()) all.push_back(arg);
  all.push_back(out);
  const Outcome got = testing_support::run_program("/usr/bin/unshare", all);
  EXPECT_EQ(got.out, wrote(out));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(out), TARGET);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"in", "out", "source"}));
}

// The output's directory is found once: moved away, or replaced by a link
// to elsewhere, between the write and the rename, it still gets the output
// under its new name, and nothing is left behind or written elsewhere.
TEST_F(GapseekOutput, DirectoryMovedBeforeTheRenameStillGetsTheOutput) {
  const fs::path held = dir_ / "held", moved = dir_ / "moved", elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* what;
    bool replaced_by_link;
  };
  for (const Case c : {Case{"moved", false}, Case{"moved and replaced by a link", true}}) {
    SCOPED_TRACE(c.what);
    fs::create_directory(held);
    const auto move_away = [&] {
      fs::rename(held, moved);
      if (c.replaced_by_link) fs::create_symlink(elsewhere, held);
    };
    const std::string out = (held / "out").string();
    const Outcome got = gapseek(out, testing_support::paused_at("rename", 1, move_away));
    EXPECT_EQ(got.out, wrote(out));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(read_file(moved / "out"), TARGET);
    EXPECT_EQ(names_in(moved), std::vector<std::string>{"out"});
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
    fs::remove_all(moved);
    fs::remove(held);
  }
}

// A path that names a stream (an inherited pipe, a process substitution) is
// written as a shell redirection would write it.
TEST_F(GapseekOutput, PathsNamingAStreamAreWrittenDirectly) {
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    testing_support::InheritedPipe pipe;
    const std::string name = prefix + std::to_string(pipe.write_end());
    const Outcome got = gapseek(name);
    EXPECT_EQ(got.out, wrote(name));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(pipe.drain(), TARGET);
  }

  SCOPED_TRACE("process substitution");
  const fs::path into = dir_ / "substituted";
  const auto [got, name] = testing_support::run_into_substitution(GAPSEEK_PATH, args(), into);
  EXPECT_EQ(got.out, wrote(name));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(into), TARGET);
}

// File systems that keep no modes refuse fchmod (FAT through FUSE with
// ENOSYS, vfat with EPERM): the file is written with the mode it was made
// with, in place of a new or an existing one. Any other failure of it still
// fails the write.
TEST_F(GapseekOutput, AModeTheFileSystemRefusesIsLeftAsMade) {
  struct Case {
    int error;
    bool existing, written;
  };
  const Case cases[] = {{ENOSYS, false, true}, {EPERM, false, true}, {EOPNOTSUPP, false, true},
                        {EPERM, true, true},   {EIO, false, false},  {EIO, true, false}};
  const fs::path out = dir_ / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + (c.existing ? " existing" : " new"));
    fs::remove(out);
    if (c.existing) write_file(out, "previous");
    const Outcome got = gapseek(out.string(), testing_support::with_faults({{"FAULT_CALL", "fchmod"},
                                                                            {"FAULT_ERRNO", std::to_string(c.error)},
                                                                            {"FAULT_EVERY", "1"}}));
    if (c.written) {
      EXPECT_EQ(got.out, wrote(out.string()));
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(read_file(out), TARGET);
    } else {
      EXPECT_EQ(got.out, found(""));
      EXPECT_EQ(got.err, "Error writing output_file \"" + out.string() +
                             "\": Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }\n");
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(fs::exists(out) ? read_file(out) : "(none)", c.existing ? "previous" : "(none)");
    }
    // No temporary file left beside it either way.
    const std::vector<std::string> left = c.written || c.existing ? std::vector<std::string>{"in", "out", "source"}
                                                                  : std::vector<std::string>{"in", "source"};
    EXPECT_EQ(names_in(dir_.path()), left);
  }
}

// An input named as the output, in a directory that takes no new file (as
// another user has it), could only be written in place, where a failure or
// a signal halfway would destroy it: refused before anything is written.
TEST_F(GapseekOutput, TheInputIsNeverWrittenInPlace) {
  const fs::path sealed = dir_ / "sealed", tail = sealed / "tail";
  fs::create_directory(sealed);
  write_file(tail, "6789abcdef");
  write_file(dir_ / "source", "xx012345xx");
  for (const auto& path : {dir_.path(), sealed}) ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tail.c_str(), 0666), 0);
  testing_support::RunOptions as_nobody;
  as_nobody.as_user = testing_support::NOBODY;
  const Outcome got =
      testing_support::run_program(GAPSEEK_PATH,
                                   {"missing-start", tail.string(), "16", hex32(crc_of(TARGET)),
                                    (dir_ / "source").string(), tail.string()},
                                   as_nobody);
  if (got.status == testing_support::CANNOT_SWITCH_USER) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(got.out, "Need 6 bytes with crc " + hex32(crc_of("012345")) + "\nFound at 2, md5 " +
                         md5_hex(TARGET) + "\n");
  EXPECT_EQ(got.err,
            "Error writing output_file \"" + tail.string() +
                "\": Error { kind: PermissionDenied, message: \"an input of this run, which could only be "
                "written in place and is not risked\" }\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(read_file(tail), "6789abcdef");
}

// A loop device is the file behind it: named as the output with that file
// as the source, or the other way round, it would be written while it is
// scanned. So is a loop device over that loop device, at an offset; one
// over a part of the file the source does not reach is another file.
TEST_F(GapseekOutput, ASourceBehindALoopDeviceIsNotTheOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up loop devices";
  const fs::path image = dir_ / "image";
  const std::string stored = "xxabcdefxx" + std::string(8182, 'x');
  write_file(image, stored);
  std::vector<std::string> loops;
  struct Detach {
    std::vector<std::string>& devices;
    ~Detach() {
      for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        testing_support::run_program("/bin/sh", {"-c", "exec losetup -d \"$0\"", *it});
      }
    }
  } detach{loops};
  // losetup's options, then what it is set up on.
  for (const auto& [options, on] : std::vector<std::pair<std::string, std::string>>{
           {"", image.string()},                                // loops[0]: the whole file
           {"-o 512", ""},                                      // loops[1]: over loops[0]
           {"--sizelimit 4096", image.string()},                // loops[2]: its first half
           {"-o 4096 --sizelimit 4096", image.string()}}) {     // loops[3]: its second half
    const Outcome setup = testing_support::run_program(
        "/bin/sh", {"-c", "exec losetup -f --show $0 \"$1\"", options, on.empty() ? loops[0] : on});
    if (setup.status != 0 || setup.out.empty()) GTEST_SKIP() << "no loop device here: " << setup.err;
    loops.push_back(setup.out.substr(0, setup.out.size() - 1));
  }
  const std::string need = "Need 6 bytes with crc " + hex32(crc_of("abcdef")) + "\n";
  const std::vector<std::pair<std::string, std::string>> same = {
      {image.string(), loops[0]}, {loops[0], image.string()}, {image.string(), loops[1]}, {loops[1], loops[2]}};
  for (const auto& [source, output] : same) {
    SCOPED_TRACE(source + " " + output);
    const Outcome got = testing_support::run_program(
        GAPSEEK_PATH, {"missing-end", (dir_ / "in").string(), "16", hex32(crc_of(TARGET)), source, output});
    EXPECT_EQ(got.out, need);
    EXPECT_EQ(got.err,
              "Error: output_file \"" + output + "\" is the same file as source_file \"" + source + "\"\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(read_file(image) == stored) << "the source was written";
  }
  // The first half scanned, the repaired file written over the second.
  const Outcome apart = testing_support::run_program(
      GAPSEEK_PATH, {"missing-end", (dir_ / "in").string(), "16", hex32(crc_of(TARGET)), loops[2], loops[3]});
  EXPECT_EQ(apart.out, need + "Found at 2, md5 " + md5_hex(TARGET) + "\n  wrote \"" + loops[3] + "\"\n");
  EXPECT_EQ(apart.status, 0);
  EXPECT_TRUE(read_file(image) == stored.substr(0, 4096) + TARGET + stored.substr(4096 + TARGET.size()));
}

// A loop device is known by the file behind it as the kernel holds it (its
// device and inode), not by the path it shows, which is cut short at a
// newline in the name: with another file at the shorter path, the image
// named either way round is still the loop device's, for a single run and
// for a job.
TEST_F(GapseekOutput, ALoopDeviceOverANameWithANewlineIsStillItsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up loop devices";
  const fs::path image = dir_ / "image\nof the disk", shorter = dir_ / "image";
  const std::string stored = "xxabcdefxx" + std::string(1014, 'x');  // two sectors
  write_file(image, stored);
  write_file(shorter, stored);
  const LoopDevice attached(image);
  if (attached.path.empty()) GTEST_SKIP() << "no loop device here: " << attached.error;
  const std::string& loop = attached.path;
  const std::string in = (dir_ / "in").string(), crc = hex32(crc_of(TARGET));
  const auto quoted = [](std::string path) { return "\"" + path.replace(path.find('\n'), 1, "\\n") + "\""; };
  for (const auto& [source, output] : std::vector<std::pair<std::string, std::string>>{{image.string(), loop},
                                                                                       {loop, image.string()}}) {
    SCOPED_TRACE(output);
    const bool to_loop = output == loop;
    const Outcome single = testing_support::run_program(GAPSEEK_PATH, {"missing-end", in, "16", crc, source, output});
    const std::string refused = "Error: output_file " + (to_loop ? "\"" + loop + "\"" : quoted(output)) +
                                " is the same file as source_file " + (to_loop ? quoted(source) : "\"" + loop + "\"") +
                                "\n";
    EXPECT_EQ(single.err, refused);
    EXPECT_EQ(single.status, 1);
    if (to_loop) {  // a jobs file's fields hold no newline
      const fs::path jobs = dir_ / "jobs";
      write_file(jobs, "missing-end\t" + in + "\t16\t" + crc + "\t" + output + "\n");
      const Outcome job = testing_support::run_program(GAPSEEK_PATH, {"--jobs", jobs.string(), source});
      EXPECT_EQ(job.out, "");
      EXPECT_EQ(job.err, "Error in jobs file \"" + jobs.string() + "\", line 1:\n" + refused);
      EXPECT_EQ(job.status, 1);
    }
    EXPECT_TRUE(read_file(image) == stored) << "the source was written";
  }
}

// A block device is not a file the file-size limit applies to: the kernel
// writes a device whatever the limit. A repaired file written over one must
// not fail because of a limit the device never meets (set here above what
// the lines printed take, below the repaired file's length).
TEST_F(GapseekOutput, ABlockDeviceIsWrittenWhateverTheFileSizeLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up loop devices";
  const std::string gap(8192, 'g'), target = "0123456789" + gap;
  const fs::path image = dir_ / "image", source = dir_ / "long source";
  write_file(source, "xx" + gap + "xx");
  write_file(image, std::string(16384, 'x'));
  const LoopDevice attached(image);
  if (attached.path.empty()) GTEST_SKIP() << "no loop device here: " << attached.error;
  const std::string& loop = attached.path;
  testing_support::RunOptions limited;
  limited.file_size_limit = 4096;
  const Outcome got = testing_support::run_program(
      GAPSEEK_PATH,
      {"missing-end", (dir_ / "in").string(), std::to_string(target.size()), hex32(crc_of(target)), source.string(), loop},
      limited);
  EXPECT_EQ(got.out, "Need 8192 bytes with crc " + hex32(crc_of(gap)) + "\nFound at 2, md5 " + md5_hex(target) +
                         "\n  wrote \"" + loop + "\"\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(read_file(image) == target + std::string(16384 - target.size(), 'x')) << "the device was not written";
}

}  // namespace
