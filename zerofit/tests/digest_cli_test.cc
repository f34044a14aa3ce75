// zerofit with a fifth argument, the image's digest, which chooses among
// the placements that have the target CRC-32; and the note on a terminal
// when the first of several was written without one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/testing/bytes.h"
#include "common/testing/run_program.h"
#include "common/testing/terminal.h"
#include "crc32/crc32.h"
#include "digest/digest.h"
#include "zerofit/tests/images.h"

namespace {

using testing_support::bytes_of;
using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string USAGE =
    "Usage: zerofit [--fill 00|ff] infile target_size target_crc [outfile [target_digest]]\n\n"
    "target_crc is hexadecimal, target_size is decimal.\n"
    "Example: zerofit in.bin 123400 326fbb3c out.bin\n";

Outcome zerofit(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(ZEROFIT_PATH, args, options);
}

std::string digest_hex(digest::Algorithm algorithm, const std::string& bytes) {
  digest::Hasher hasher(algorithm);
  hasher.update(bytes_of(bytes));
  return std::move(hasher).finish().hex();
}

// The core 01 96 30 07 77 has a bare CRC register of 0, so every placement
// of it has the CRC-32 of all zeros: four matches in an image of 8 bytes,
// where others need one of over 4 GiB. The input holds the second.
class ZerofitDigest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(in_, images_[1]); }
  static std::string image_at(std::size_t lead) {
    std::string image(8, '\0');
    image.replace(lead, 5, "\x01\x96\x30\x07\x77");
    return image;
  }
  TempDir dir_;
  const std::string in_ = (dir_ / "in").string(), out_ = (dir_ / "out").string();
  const std::string images_[4] = {image_at(3), image_at(2), image_at(1), image_at(0)};
  const std::string pads_[4] = {"pad 1", "pad 0", "drop 1", "drop 2"};
  const std::string crc_ = hex32(crc32::zero_run(8).crc());
};

// The digest of the second image, of each algorithm and either case,
// passes over the first and writes the second; with an empty outfile every
// match is listed with its digest, and nothing is written.
TEST_F(ZerofitDigest, ChoosesTheImageWithTheDigest) {
  for (const digest::Algorithm algorithm : digest::ALGORITHMS) {
    const std::string name(digest::algorithm_name(algorithm));
    const std::string target = digest_hex(algorithm, images_[1]);
    std::string upper = target;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string lines[4];
    for (int i = 0; i < 4; ++i) {
      lines[i] = pads_[i] + ", " + name + " " + digest_hex(algorithm, images_[i]);
      lines[i] += i == 1 ? "\n" : " != " + target + ", skipping\n";
    }
    for (const std::string& typed : {target, upper}) {
      SCOPED_TRACE(name + " " + typed);
      std::filesystem::remove(out_);
      Outcome got = zerofit({in_, "8", crc_, out_, typed});
      EXPECT_EQ(got.out, lines[0] + lines[1]);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(read_file(out_), images_[1]);

      std::filesystem::remove(out_);
      got = zerofit({in_, "8", crc_, "", typed}, {.file_size_limit = {}, .cwd = dir_.path()});
      EXPECT_EQ(got.out, lines[0] + lines[1] + lines[2] + lines[3]);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(dir_.names(), std::vector<std::string>{"in"});
    }
  }
}

// No match has the digest: each is listed as skipped, nothing is written,
// and the run ends as one that found matches does. "found no match" is
// still only for no placement with the CRC-32.
TEST_F(ZerofitDigest, NoImageWithTheDigestWritesNothing) {
  const std::string other(64, 'a');
  const Outcome got = zerofit({in_, "8", crc_, out_, other});
  std::string lines;
  for (int i = 0; i < 4; ++i) {
    lines += pads_[i] + ", sha256 " + digest_hex(digest::Algorithm::Sha256, images_[i]) + " != " + other +
             ", skipping\n";
  }
  EXPECT_EQ(got.out, lines);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(std::filesystem::exists(out_));

  const Outcome none = zerofit({in_, "8", "12345678", out_, other});
  EXPECT_EQ(none.out, "found no match\n");
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// A fifth argument that is not a digest in hexadecimal is the wrong count
// of arguments it always was: the usage text, before any file is opened.
TEST_F(ZerofitDigest, AFifthArgumentThatIsNoDigestIsAUsageError) {
  const std::string md5(32, 'f');
  const std::string missing = (dir_ / "missing").string();
  for (const std::string& fifth :
       {std::string(), md5.substr(1), md5 + "f", std::string(39, '0'), std::string(41, '0'), std::string(63, '0'),
        std::string(65, '0'), "g" + md5.substr(1), "+f" + md5.substr(2), "0x" + md5.substr(2),
        " " + md5.substr(1), md5.substr(2) + "\xC3\xA9", std::string("-") + md5.substr(1)}) {
    SCOPED_TRACE(fifth);
    const Outcome got = zerofit({missing, "8", crc_, out_, fifth});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, USAGE);
    EXPECT_EQ(got.status, 2);
  }
  const Outcome six = zerofit({in_, "8", crc_, out_, md5, md5});
  EXPECT_EQ(six.err, USAGE);
  EXPECT_EQ(six.status, 2);
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// The core read again to be hashed must be the core swept: changed in
// between, no line is given for it and nothing is written.
TEST_F(ZerofitDigest, CoreChangedBeforeItIsHashedStopsTheRun) {
  // One read finds the core; the second reads it to hash the first image.
  const Outcome got = zerofit(
      {in_, "8", crc_, out_, digest_hex(digest::Algorithm::Md5, images_[1])},
      testing_support::paused_at("pread", 2, [&] { testing_support::overwrite(in_, 3, "R"); },
                                 {{"FAULT_PATH", in_}}));
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "couldn't read file: Error { kind: InvalidData, message: \"input changed while it was read\" }\n");
  EXPECT_EQ(got.status, 101);
  EXPECT_FALSE(std::filesystem::exists(out_));
}

using testing_support::Terminal;

struct OnTerminal {
  int status = -1;  // -1: killed at the deadline
  std::string out, terminal;
};

// Reads fd until it ends (a terminal whose other side has closed gives
// EIO) or the deadline passes.
std::string read_until_end(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string all;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// zerofit with standard error on a terminal and standard output into a
// pipe, killed if it outlasts limit.
OnTerminal run_on_terminal(const std::vector<std::string>& args, std::chrono::seconds limit) {
  Terminal terminal;
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(terminal.theirs, 2);
    std::vector<char*> argv{const_cast<char*>(ZEROFIT_PATH)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(ZEROFIT_PATH, argv.data());
    std::_Exit(127);
  }
  ::close(out_pipe[1]);
  ::close(terminal.theirs);
  terminal.theirs = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  OnTerminal got;
  // Standard output holds a few lines, which the pipe keeps until read.
  got.terminal = read_until_end(terminal.ours, deadline);
  got.out = read_until_end(out_pipe[0], deadline);
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  got.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return got;
}

// Whether what a terminal got is progress lines drawn and erased, and
// nothing else: each a carriage return, maybe "scanned ..." and a clear to
// the end of the line.
bool only_progress(std::string_view shown) {
  static constexpr std::string_view CLEAR = "\x1b[K";
  while (!shown.empty()) {
    if (shown.front() != '\r') return false;
    const auto end = shown.find(CLEAR);
    if (end == std::string_view::npos) return false;
    const std::string_view text = shown.substr(1, end - 1);
    if (!text.empty() && (!text.starts_with("scanned ") || text.find_first_of("\r\n") != std::string_view::npos)) {
      return false;
    }
    shown.remove_prefix(end + CLEAR.size());
  }
  return true;
}

// Written without a digest while other placements matched too: a note on
// a terminal says how many and what would choose. Scripts, and runs that
// gave a digest, never see it; the lines stay as they are.
TEST_F(ZerofitDigest, ANoteOnATerminalOnlyWhenTheFirstOfSeveralWasWritten) {
  const std::string note =
      "4 placements match; the first was written. Give the image's MD5, SHA-1 or SHA-256 as a fifth argument "
      "to write the one that has it.\n";
  OnTerminal shown = run_on_terminal({in_, "8", crc_, out_}, std::chrono::seconds(20));
  EXPECT_EQ(shown.out, "pad 1\n");
  EXPECT_EQ(shown.terminal, note);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(read_file(out_), images_[0]);

  const std::string md5 = digest_hex(digest::Algorithm::Md5, images_[0]);
  shown = run_on_terminal({in_, "8", crc_, out_, md5}, std::chrono::seconds(20));
  EXPECT_EQ(shown.out, "pad 1, md5 " + md5 + "\n");
  EXPECT_EQ(shown.terminal, "");
  EXPECT_EQ(shown.status, 0);

  std::filesystem::remove(out_);
  shown = run_on_terminal({in_, "8", crc_}, std::chrono::seconds(20));
  EXPECT_EQ(shown.out, "pad 1\npad 0\ndrop 1\ndrop 2\n");
  EXPECT_EQ(shown.terminal, "");

  const Outcome piped = zerofit({in_, "8", crc_, out_});
  EXPECT_EQ(piped.out, "pad 1\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
}

// The case that matters: a core placed in over 4 GiB of zero fill matches
// again 2^32 - 1 bytes further on, and here the original is the second
// match. Its SHA-256 passes over the first and writes it, sparse; a
// progress line may show on the terminal while the images are hashed, and
// is gone before each line. The digests are sha256sum's of the two images.
// About 8 GiB of zeros are hashed: seconds with the processor's SHA
// instructions.
TEST(ZerofitDigestLarge, TheSecondOfTwoCrcMatchesIsChosenAndWritten) {
#if TESTING_EMULATED
  GTEST_SKIP() << "hashing 8 GiB takes minutes under an emulator";
#endif
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  write_file(in, std::string("\0\0\0zerofit\0", 11));
  const std::uint64_t size = (std::uint64_t{1} << 32) + (1 << 20), first_k = 1000;
  const std::uint64_t total_pad = size - 7;
  const std::uint64_t lead = total_pad - first_k - 4294967295u;  // the second match's
  const std::uint32_t crc = zerofit::image_crc(lead, bytes_of("zerofit"), size - 7 - lead);
  ASSERT_EQ(crc, zerofit::image_crc(total_pad - first_k, bytes_of("zerofit"), first_k));
  const std::string first = "59301f3d8fd9a680a3552e13ffa4b86f42eec5070352cc3f74a2f530c0d69f22";
  const std::string second = "262c9a01416077ae3a12750ce5803d41de9b8d9bc05dd33d153b862622b15a8c";

  const OnTerminal got = run_on_terminal({in, std::to_string(size), hex32(crc), out, second}, std::chrono::seconds(120));
  ASSERT_EQ(got.status, 0) << got.terminal;
  EXPECT_EQ(got.out, "pad " + std::to_string(total_pad - first_k - 3) + ", sha256 " + first + " != " + second +
                         ", skipping\npad " + std::to_string(lead - 3) + ", sha256 " + second + "\n");
  EXPECT_TRUE(only_progress(got.terminal)) << got.terminal;

  EXPECT_EQ(std::filesystem::file_size(out), size);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char around[9];
  ASSERT_EQ(::pread(fd, around, 9, static_cast<off_t>(lead - 1)), 9);
  EXPECT_EQ(std::string(around, 9), std::string("\0zerofit\0", 9));
  ::close(fd);
}

}  // namespace
