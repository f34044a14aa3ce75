#pragma once

// gapseek: repairs a copy of a file that lacks its start or its end, given the
// complete file's size and CRC-32, by finding the missing bytes in a source.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crc32/slide.h"
#include "expected.h"
#include "read_file.h"
#include "replace_file.h"
#include "io_error.h"
#include "md5.h"
#include "progress.h"

namespace gapseek {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

inline constexpr std::string_view USAGE_TEXT =
    "Usage:\n"
    "  gapseek missing-start|missing-end\n"
    "        <input_file>\n"
    "        <target_size> <target_crc>\n"
    "        [<source_file> [<output_file> [<target_md5>]]]\n";

// What stops a run before the Need line. Reported once, by report_error.
struct RunError {
  enum Kind { Usage, Plain, Io };
  Kind kind;
  std::string message;
  std::optional<common::IoError> io;  // Io only
};

template <class T>
using Result = common::Expected<T, RunError>;

enum class Mode { MissingStart, MissingEnd };

// ---- Command line -----------------------------------------------------------

// Counts the whole argument vector, the program's path included: 5 to 8.
[[nodiscard]] std::optional<RunError> check_arg_count(std::size_t count);
// "missing-start" or "missing-end", exactly.
[[nodiscard]] Result<Mode> parse_mode(std::string_view arg);
// Decimal, 0 to 2^64 - 1.
[[nodiscard]] Result<std::uint64_t> parse_target_size(std::string_view arg);
// Hexadecimal, 0 to 0xFFFFFFFF.
[[nodiscard]] Result<std::uint32_t> parse_target_crc(std::string_view arg);
// 32 ASCII characters: 16 groups of two, each read as a hexadecimal byte.
[[nodiscard]] Result<md5::Md5Digest> parse_target_md5(std::string_view arg);

// ---- Reports ----------------------------------------------------------------

// Writes a setup error in the layout of its kind.
void report_error(const RunError& error, std::ostream& err);

// "Need N bytes with crc XXXXXXXX", then " and md5 D\n" when a digest was
// given, then "\n".
[[nodiscard]] std::string need_line(std::uint64_t missing_len, std::uint32_t needed_crc,
                                    const std::optional<md5::Md5Digest>& target_md5);

// ---- Run --------------------------------------------------------------------

// The source is read in blocks of this many bytes: enough for the lanes of
// the window's kernel (crc32/slide.h) to pay off on every block (64 lanes of
// 16 KiB; their set-up, two bulk CRCs over the block, costs a few percent
// of the slide), and small enough to stay in the cache between the read,
// the set-up and the slide. Measured end to end on 1 GiB, window 64 B: 4 MiB
// blocks 6 % slower, 256 KiB ones the same within the noise.
inline constexpr std::size_t SOURCE_BUFFER_SIZE = 1 << 20;

// Windows up to this length are kept in one buffer with the block after
// them. Longer ones are kept in a ring, each block read beside it and then
// copied in, so that the bytes entering and those leaving are a block at a
// time and still in the cache when the kernel and the bulk CRCs of the lane
// set-up pass over them. (At 16 MiB, one buffer of 32 MiB took about 15 %
// more processor time than a ring.)
inline constexpr std::uint64_t CONTIGUOUS_WINDOW_MAX = SOURCE_BUFFER_SIZE;

// Past this length a window in a regular file or a block device is not kept
// in memory at all: the bytes leaving are read a second time, one window
// behind, and a match is read again. Below it a ring is faster (at 16 MiB the
// second read took 1.2 times as long) and costs the window's size in memory.
// Threads, which each scan their own part, always read twice.
inline constexpr std::uint64_t RING_WINDOW_MAX = 32 << 20;

// The least a thread's share of the source: below it, setting up a thread
// (reading its first window, joining its matches) costs more than it saves.
inline constexpr std::uint64_t MIN_SEGMENT_LEN = 16 << 20;

// Threads beyond this many are not started, whatever GAPSEEK_THREADS says.
inline constexpr unsigned MAX_THREADS = 1024;

struct SourceFile {
  explicit SourceFile(common::Fd file, std::string path) : file(std::move(file)), path(std::move(path)) {}

  common::Fd file;
  std::string path;  // as given, for messages
};

// Everything the scan needs; it owns it from the hand-over on.
struct GapJob {
  Mode mode;
  common::ByteBuffer input;
  std::uint64_t missing_len;  // >= 1
  std::uint32_t needed_crc;
  std::optional<md5::Md5Digest> target_md5;
  SourceFile source;
  std::optional<std::string> output_file;
};

// The whole program: arguments (entry 0 the program's path) to exit status.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out,
                      std::ostream& err);

// ---- Scan -------------------------------------------------------------------

// A failure inside the scan, or of standard output after the Need line.
struct ScanFailure {
  std::string message;
  common::IoError io;
  bool quiet = false;  // a closed pipe on standard output: stop without a line
};

// What a read of the source gives when bytes read before are no longer the
// same: the source changed under the scan.
[[nodiscard]] common::IoError source_changed();

// Standard output could not be written, the write failing with code.
[[nodiscard]] ScanFailure stdout_failure(int code);
// "<message>: <record form>" on one line, nothing when it is quiet.
void report_scan_failure(const ScanFailure& failure, std::ostream& err);

// How the scan reads and slides. Tests shrink the sizes to reach every path
// with small files, and pick each kernel.
struct ScanTuning {
  std::size_t block_len = SOURCE_BUFFER_SIZE;
  std::uint64_t contiguous_window_max = CONTIGUOUS_WINDOW_MAX;
  std::uint64_t ring_window_max = RING_WINDOW_MAX;
  crc32::Kernel kernel = crc32::best_kernel();
  // Threads that share a seekable source; each takes a segment of at least
  // max(min_segment_len, missing_len) bytes, so a small source gets fewer.
  unsigned threads = 1;
  std::uint64_t min_segment_len = MIN_SEGMENT_LEN;
  // A progress line on standard error, when it is a terminal.
  bool progress = false;
};

// The thread count GAPSEEK_THREADS asks for (value: its text, or nothing
// when unset), else the processors this process may run on.
[[nodiscard]] Result<unsigned> thread_count(const char* value);

// Slides a window of missing_len bytes over the whole source and checks every
// window with the needed CRC-32. Returns false when it stopped on a failure,
// which it has written to err.
[[nodiscard]] bool scan_source(GapJob job, std::ostream& out, std::ostream& err,
                               const ScanTuning& tuning = {});

// A matching window's bytes: in memory, in up to three pieces in order, or
// still in the source file, to be read again.
struct WindowBytes {
  std::array<std::span<const std::uint8_t>, 3> pieces{};
  const common::Fd* file = nullptr;  // set: the bytes are file[file_offset, + len)
  std::uint64_t file_offset = 0;
  std::uint64_t len = 0;
};

// Checks the matching windows of one scan, in order: joins each with the
// input in the mode's order, reports it with its MD5, and writes it to
// output_file unless target_md5 rules it out. Lines are gathered and written
// out by flush(), which the scan calls before anything that may wait.
class Candidates {
 public:
  // progress, when given, is erased before any line is written.
  Candidates(const GapJob& job, std::ostream& out, common::Progress* progress = nullptr);

  // entering: the window's last byte. Fails when output_file cannot be
  // written, or when a window read again from the source has changed.
  [[nodiscard]] std::optional<ScanFailure> check_candidate(std::uint64_t offset, const WindowBytes& window,
                                                           std::uint8_t entering);
  // Fails when standard output could not be written.
  [[nodiscard]] std::optional<ScanFailure> flush();
  // Ends the scan on a failure: the lines before it, if standard output
  // still takes them, then the failure's line on err in place of progress.
  void report(const ScanFailure& failure, std::ostream& err);

 private:
  struct Checked {
    std::uint64_t offset;
    int constant;  // the byte every position of the window holds, or -1
    // What its lines say after "Found at " and the offset.
    std::string rest;
  };
  // Past this many bytes of lines, they are handed on without waiting for
  // a flush, so a burst of matches needs no more memory than this.
  static constexpr std::size_t LINES_MAX = 1 << 16;

  void write_lines();
  // Keeps the code of out_'s first failure.
  void note_out_failure(std::optional<int> code) {
    if (code && out_errno_ == 0) out_errno_ = *code;
  }

  // The window's digest and whether it is one byte repeated.
  [[nodiscard]] common::Expected<std::pair<md5::Md5Digest, int>, ScanFailure> digest_of(
      const WindowBytes& window);
  // digest: the candidate's, as reported; a window read again must match it.
  [[nodiscard]] std::optional<ScanFailure> write(const WindowBytes& window, const md5::Md5Digest& digest);
  [[nodiscard]] std::optional<common::IoError> read_window(
      const WindowBytes& window, const std::function<void(std::span<const std::uint8_t>)>& use);

  const GapJob& job_;
  std::ostream& out_;
  common::Progress* progress_;
  std::string lines_;
  int out_errno_ = 0;  // why out_ failed, taken when it did
  std::string source_name_, output_name_;
  std::optional<md5::Md5Context> after_input_;  // MissingEnd: the digest's state after the input
  std::optional<Checked> last_;
  std::vector<std::uint8_t> block_;  // for windows read again
};

}  // namespace gapseek
