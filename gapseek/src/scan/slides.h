#pragma once

// The sliding side of a scan for many targets: the source (or one thread's
// part of it) read once, a block at a time, into a ring mapped twice, so
// that every window length's bytes leaving, and every matching window, are
// one span of it; one window slid over the blocks for each distinct missing
// length. What it finds goes to a sink: the caller that checks the matches
// itself, or a channel to the thread that does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/keyed_hash.h"
#include "common/source_reader.h"
#include "crc32/crc32.h"
#include "gapseek/src/scan/block.h"
#include "gapseek/src/scan/block_slider.h"
#include "gapseek/src/scan/hole_crossing.h"
#include "gapseek/src/scan/scan_failure.h"
#include "gapseek/src/scan/target.h"
#include "gapseek/src/scan/tuning.h"
#include "gapseek/src/scan/window_ring.h"

namespace gapseek {

class FarLeave;
class LengthWorkers;

// The bytes entering the window from position begin (the first window is
// the window_len bytes before it) up to end, or to the end of the source.
struct SourceRange {
  std::uint64_t begin;
  std::optional<std::uint64_t> end = std::nullopt;  // nothing: to wherever the source ends
};

// The targets of one missing length.
struct LengthWants {
  std::uint64_t len = 0;
  // (wanted CRC-32, target index), sorted: a match's targets are a run of
  // it, in line order.
  std::vector<std::pair<crc32::Crc, std::uint32_t>> wants;
};

// Windows of one length that matched with one CRC-32, their last bytes
// consecutive and all one byte value: a run of one repeated byte matches at
// every position, and is kept as one.
struct Hit {
  std::uint64_t first;  // the first window's last byte
  std::uint64_t count;
  crc32::Crc crc;
  std::uint8_t entering;  // each window's last byte
};

class Slides;

// Where a Slides's findings go, on the thread that scans.
class SlidesSink {
 public:
  virtual ~SlidesSink() = default;
  // Before each read: false stops the scan.
  virtual bool before_read() = 0;
  // The bytes before position have been read.
  virtual void reached(std::uint64_t position) = 0;
  // A part that starts inside the source has read the windows before it.
  virtual void started(const Slides& scan) = 0;
  // The matches of the bytes just slid (scan.slid()), each length's rising:
  // false stops the scan.
  virtual bool matched(const Slides& scan) = 0;
  // The scan jumped over a hole: every window whose last byte lies in
  // [from, to) is zeros (a length whose first window, from origin, ends
  // past from has none there). False stops the scan.
  virtual bool crossed(std::uint64_t from, std::uint64_t to, std::uint64_t origin) = 0;
  // Bytes [first, last] of the source could not be read, and were skipped
  // (ScanTuning::skip_unreadable): windows start again after them.
  // to_part_end: they run on to the end of a thread's part, and may go on
  // in the next part, which then gives the rest from its start. False
  // stops the scan.
  virtual bool skipped(std::uint64_t first, std::uint64_t last, bool to_part_end) = 0;
  // A length whose window cannot be held (from a source read once): its
  // targets end, before any byte is read.
  virtual void length_failed(std::size_t group, const ScanFailure& failure) = 0;
};

// How a Slides ended.
struct SlidesEnd {
  enum Kind {
    Complete,     // at the part's end, or the source's for a part that runs on to it
    SourceEnded,  // the source ended before the part's end
    Stopped,      // the sink said so
    ReadFailed,   // read_error: reading the source failed
    Failed,       // failure: ends every target
  };
  Kind kind = Complete;
  std::optional<common::IoError> read_error;
  std::optional<ScanFailure> failure;
  // Complete, SourceEnded, ReadFailed: for each length given, whether its
  // first window was read (for a part that starts inside the source, by the
  // parts before it: always).
  std::vector<bool> started;
};

class Slides {
 public:
  // Slides every length of groups (by length, rising, each at most a
  // regular source's length) over the part of source whose bytes enter a
  // window in range: the whole source from its first byte, or a thread's
  // segment of a seekable source (threaded: read at offsets, windows over
  // the ring's limit read twice, no memory for the ring ends the part).
  // A part that starts past 0 starts past the longest window. sink must
  // outlive the scan.
  Slides(const SourceFile& source, std::span<const LengthWants> groups, SourceRange range, bool threaded,
         const ScanTuning& tuning, SlidesSink& sink);
  ~Slides();
  Slides(const Slides&) = delete;
  Slides& operator=(const Slides&) = delete;

  // The ring and the sliders; may throw std::bad_alloc. A failure that ends
  // every target, when the ring cannot be had even for a block.
  [[nodiscard]] std::optional<ScanFailure> start();
  // The scan, to the part's end, or to the first failure.
  [[nodiscard]] SlidesEnd run();

  // While matched() runs: each length still scanned (its index in the
  // groups given) and its matches over the bytes just slid.
  struct Slid {
    std::size_t group;
    const std::vector<Hit>* hits;
  };
  [[nodiscard]] const std::vector<Slid>& slid() const { return slid_; }
  // While matched() runs: the window of len bytes whose last byte is at
  // last, among the bytes it was handed; held, or to be read again.
  [[nodiscard]] WindowBytes window(std::uint64_t last, std::uint64_t len) const;
  // The keyed digest of the windows that end where the bytes read end, as
  // read: at a part's start, and at its end, where the next part starts.
  // Where bytes that could not be read end inside the longest of them,
  // the windows start after those.
  [[nodiscard]] common::KeyedDigest window_digest() const;

 private:
  struct Group;

  [[nodiscard]] std::optional<ScanFailure> make_ring();
  [[nodiscard]] std::unique_ptr<FarLeave> far_leave(std::uint64_t len, std::uint64_t origin) const;
  [[nodiscard]] std::optional<common::IoError> read_before();
  [[nodiscard]] std::optional<common::IoError> read_windows_before();
  SlidesEnd scan();
  std::optional<SlidesEnd> take(std::uint64_t end, bool last);
  [[nodiscard]] bool skips(const common::IoError& error) const;
  std::optional<SlidesEnd> read_past_unreadable(std::span<std::uint8_t> into, common::IoError error);
  std::optional<SlidesEnd> skip(std::uint64_t from, std::uint64_t to);
  void restart(std::uint64_t at);
  [[nodiscard]] bool report_stretch(std::uint64_t last, bool to_part_end);
  std::optional<SlidesEnd> slide(std::uint64_t begin, std::uint64_t end, bool last);
  void slide_group(Group& g, std::uint64_t begin, std::uint64_t end, bool last) noexcept;
  void slide_slice(Group& g, std::uint64_t begin, std::uint64_t end, bool last);
  static void add_hit(Group& g, std::uint64_t last, crc32::Crc crc, std::uint8_t entering);
  std::optional<SlidesEnd> cross_hole();
  SlidesEnd end_of_source(SlidesEnd::Kind kind);
  SlidesEnd ended(SlidesEnd::Kind kind, std::optional<common::IoError> read_error = std::nullopt) const;
  ScanFailure initial_failure(common::IoError io) const;

  const SourceFile& source_;
  std::span<const LengthWants> wants_;
  SourceRange range_;
  bool threaded_;
  bool far_ = false;         // some window is read twice
  bool at_offsets_ = false;  // the source read at offsets, not in order
  const ScanTuning& tuning_;
  SlidesSink& sink_;
  common::SourceReader reader_;
  std::optional<std::uint64_t> length_;  // of a seekable source
  std::vector<Group> groups_;            // by length; those still scanned
  std::optional<WindowRing> ring_;
  std::uint64_t ring_window_ = 0;  // the longest window kept in the ring
  std::optional<HoleCrossing> holes_;
  std::unique_ptr<LengthWorkers> workers_;  // the lengths of a block side by side
  std::uint64_t position_ = 0;              // where the next byte enters
  // Where the windows start: 0, or where bytes read after bytes that could
  // not be read start. While a stretch is skipped, position_.
  std::uint64_t origin_ = 0;
  std::optional<std::uint64_t> stretch_;  // the first byte of the stretch being skipped
  bool skipped_ = false;                  // some bytes could not be read
  std::vector<Slid> slid_;
};

}  // namespace gapseek
