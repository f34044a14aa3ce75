// zerofit on inputs with holes: read only where they hold data, and
// answered as the same bytes read whole are, line for line and byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "common/testing/crc_keeping_change.h"
#include "common/testing/run_program.h"
#include "zerofit/src/sweep.h"
#include "zerofit/tests/images.h"
#include "zerofit/tests/sweep_oracle.h"

namespace {

using testing_support::crc_of;
using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_sparse;

constexpr std::size_t BLOCK = 4096;  // the file system's unit of holes

Outcome zerofit(const std::vector<std::string>& args, const testing_support::RunOptions& options = {}) {
  return testing_support::run_program(ZEROFIT_PATH, args, options);
}

std::uint64_t stored_bytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// What zerofit must answer for the bytes of content: the core found from
// both ends of the whole, and the step-by-step sweep over it.
std::string expected_lines(const std::string& content, std::uint64_t size, std::uint32_t target) {
  const auto first = content.find_first_not_of('\0');
  if (first == std::string::npos) return "";
  const auto last = content.find_last_not_of('\0');
  const std::vector<std::uint8_t> core(content.begin() + static_cast<std::ptrdiff_t>(first),
                                       content.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  if (core.size() > size) return "";
  return zerofit::oracle_sweep(core, first, size, target);
}

// Inputs made of 4 KiB blocks, each a hole, zeros stored as data, or data
// with runs of zeros at its edges, and a tail shorter than a block: holes
// at the start, at the end, inside the core and beside each other.
TEST(SparseInput, AnsweredAsItsBytesReadWhole) {
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  std::mt19937 rng(23);
  for (int round = 0; round < 80; ++round) {
    const std::size_t blocks = 1 + rng() % 10;
    const std::size_t size = blocks * BLOCK + (round % 3 == 0 ? 0 : rng() % BLOCK);
    std::string content(size, '\0');
    std::vector<std::pair<std::uint64_t, std::string_view>> pieces;
    std::vector<std::string> stored;
    stored.reserve(blocks + 1);
    for (std::size_t at = 0; at < size; at += BLOCK) {
      const std::size_t len = std::min(BLOCK, size - at);
      const unsigned kind = rng() % 4;  // 0, 1: a hole; 2: zeros stored; 3: data
      if (kind < 2 && round % 7 != 0) continue;
      std::string bytes(len, '\0');
      if (kind == 3 || round % 7 == 0) {
        const std::size_t from = rng() % 3 == 0 ? rng() % len : 0;
        const std::size_t to = rng() % 3 == 0 ? from + rng() % (len - from) : len;
        for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<char>(rng());
      }
      std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
      stored.push_back(std::move(bytes));
      pieces.emplace_back(at, stored.back());
    }
    write_sparse(in, size, pieces);

    const auto first = content.find_first_not_of('\0');
    const std::uint64_t core_len =
        first == std::string::npos ? 0 : content.find_last_not_of('\0') + 1 - first;
    const std::uint64_t target_size = core_len + rng() % (2 * BLOCK);
    std::uint32_t target = static_cast<std::uint32_t>(rng());
    if (core_len != 0 && round % 4 != 0) {
      const std::uint64_t lead = rng() % (target_size - core_len + 1);
      target = crc_of(std::string(lead, '\0') + content.substr(first, core_len) +
                      std::string(target_size - core_len - lead, '\0'));
    }
    const bool with_outfile = round % 2 == 0;
    std::filesystem::remove(out);
    std::vector<std::string> args{in, std::to_string(target_size), hex32(target)};
    if (with_outfile) args.push_back(out);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", size " << size << ", core " << core_len);

    const Outcome got = zerofit(args);
    if (core_len == 0) {
      EXPECT_EQ(got.err, "file is all zeroes\n");
      EXPECT_EQ(got.status, 101);
      continue;
    }
    std::string want = expected_lines(content, target_size, target);
    if (with_outfile && want != "found no match\n") want = want.substr(0, want.find('\n') + 1);
    ASSERT_EQ(got.out, want);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    if (with_outfile && want != "found no match\n") {
      // The image of the one line: the core after its lead of zeros.
      const bool pad = want.starts_with("pad ");
      const std::uint64_t n = std::stoull(want.substr(pad ? 4 : 5));
      const std::uint64_t lead_pad = pad ? first + n : first - n;
      EXPECT_EQ(read_file(out), std::string(lead_pad, '\0') + content.substr(first, core_len) +
                                    std::string(target_size - core_len - lead_pad, '\0'));
    }
    EXPECT_EQ(std::filesystem::exists(out), with_outfile && want != "found no match\n");
  }
}

// A terabyte that is all holes but for two short runs: found, written and
// kept sparse, within an address space of 64 MiB.
TEST(SparseInput, TerabyteOfHolesInLittleMemory) {
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  const std::uint64_t size = std::uint64_t{1} << 40, head = size / 2, tail = size - 5000;
  write_sparse(in, size, {{head, "abc"}, {tail, "xyz"}});
  const std::uint64_t core_len = tail + 3 - head;
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  // The core with its hole, as an image of the same size with 12 zero
  // bytes more in front: its CRC-32 from zero runs.
  crc32::Crc32Hasher image = crc32::zero_run(head + 12);
  image.update(abc);
  image.combine(crc32::zero_run(tail - head - 3));
  image.update(std::vector<std::uint8_t>{'x', 'y', 'z'});
  image.combine(crc32::zero_run(size - (head + 12) - core_len));

  // Where a limit can reach the program: not under the sanitizers, which
  // need more, nor under qemu-user, which takes the address space first.
  testing_support::RunOptions options;
#if !defined(TESTING_UNDER_ASAN) && !TESTING_EMULATED
  options.address_space_limit = 64 << 20;
#endif
  const Outcome got = zerofit({in, std::to_string(size), hex32(image.crc()), out}, options);
  EXPECT_EQ(got.out, "pad 12\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(std::filesystem::file_size(out), size);
  EXPECT_LT(stored_bytes(out), 1 << 20);
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char around[5];
  ASSERT_EQ(::pread(fd, around, 5, static_cast<off_t>(head + 11)), 5);
  EXPECT_EQ(std::string(around, 5), std::string("\0abc\0", 5));
  ASSERT_EQ(::pread(fd, around, 5, static_cast<off_t>(tail + 11)), 5);
  EXPECT_EQ(std::string(around, 5), std::string("\0xyz\0", 5));
  ::close(fd);
}

// The core is read a second time to be copied into the image. Changed in
// between, it is not the core whose placement was reported: nothing is
// written, and the run stops as on a failed read. A byte changed, and four
// changed so that the core keeps its CRC-32: the copy is checked by a keyed
// hash, which no change keeps.
TEST(SparseInput, CoreChangedBeforeItIsCopiedIsNotWritten) {
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  const std::string core = "core bytes, enough of them for four to change and keep the CRC-32 of all";
  std::string kept_crc = core.substr(2, testing_support::crc_keeping_change().span());
  testing_support::crc_keeping_change().apply(kept_crc, 0);
  const std::string image =
      std::string(BLOCK + 10, '\0') + core + std::string(2 * BLOCK - 10 - core.size(), '\0');
  for (const std::string& changed : {std::string("R"), kept_crc}) {
    SCOPED_TRACE(changed.size());
    write_sparse(in, 3 * BLOCK, {{BLOCK + 10, core}});
    write_file(out, "previous content");
    // One read finds the core, its one block of data; the second copies it.
    const Outcome got = zerofit(
        {in, std::to_string(image.size()), hex32(crc_of(image)), out},
        testing_support::paused_at("pread", 2, [&] { testing_support::overwrite(in, BLOCK + 12, changed); },
                                   {{"FAULT_PATH", in}}));
    EXPECT_EQ(got.out, "pad 0\n");
    EXPECT_EQ(
        got.err,
        "couldn't read file: Error { kind: InvalidData, message: \"input changed while it was read\" }\n");
    EXPECT_EQ(got.status, 101);
    EXPECT_TRUE(read_file(out) == "previous content");  // not an image of 12 KiB to print
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in", "out"}));
  }
}

}  // namespace
