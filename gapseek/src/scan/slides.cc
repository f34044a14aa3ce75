#include "gapseek/src/scan/slides.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "gapseek/src/scan/crew.h"
#include "gapseek/src/scan/far_window.h"
#include "gapseek/src/scan/unreadable.h"

namespace gapseek {
namespace {

// A length slides this much at a time, and hands on its matches as often
// when it slides alone; so matches in every window of every length need
// no more memory than this many for each (with threads sliding the lengths
// side by side, a block's worth: runs of one repeated byte are one entry
// either way).
constexpr std::size_t SLICE_LEN = 1 << 16;
// Runs of matches a length keeps room for between blocks.
constexpr std::size_t HITS_KEPT = 1 << 10;

}  // namespace

// One length's slide.
struct Slides::Group {
  std::size_t index = 0;  // in the groups given
  std::uint64_t len = 0;
  std::optional<BlockSlider> slider;
  crc32::Crc crc{0};                            // of the window ending where the bytes read end, once started
  bool started = false;                         // the first window has been read
  crc32::Crc zeros_crc{0};                      // of len zero bytes
  std::unique_ptr<FarLeave> far;                // set: the window is not in the ring
  std::vector<Hit> hits;                        // the last slide's matches, rising
  std::optional<common::IoError> read_failure;  // of its bytes leaving, in the last block
  bool out_of_memory = false;                   // in the last block
};

Slides::Slides(const SourceFile& source, std::span<const LengthWants> groups, SourceRange range,
               bool threaded, const ScanTuning& tuning, SlidesSink& sink)
    : source_(source),
      wants_(groups),
      range_(range),
      threaded_(threaded),
      tuning_(tuning),
      sink_(sink),
      reader_(source.file),
      length_(common::seekable_length(source.file)),
      position_(range.begin) {
  groups_.resize(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups_[i].index = i;
    groups_[i].len = groups[i].len;
  }
}

Slides::~Slides() = default;

std::optional<ScanFailure> Slides::start() {
  if (auto failure = make_ring()) return failure;
  // A thread reads at offsets: the file's offset is every thread's. So does
  // a scan that reads windows twice: the bytes entering are then read as
  // those leaving are, and a byte that cannot be read fails both alike.
  far_ = std::any_of(groups_.begin(), groups_.end(), [](const Group& g) { return g.far != nullptr; });
  at_offsets_ = threaded_ || far_;
  for (Group& g : groups_) {
    std::vector<crc32::Crc> wants;
    for (const auto& [crc, index] : wants_[g.index].wants) wants.push_back(crc);
    wants.erase(std::unique(wants.begin(), wants.end()), wants.end());
    g.slider.emplace(g.len, wants, tuning_.kernel, tuning_.block_len);
    g.zeros_crc = crc32::extend_by_zeros(crc32::Crc{0}, g.len);
  }
  if (!threaded_ && tuning_.threads > 1 && groups_.size() > 1) {
    workers_ = std::make_unique<LengthWorkers>(
        static_cast<unsigned>(std::min<std::size_t>(tuning_.threads, groups_.size())));
  }
  if (length_ && !groups_.empty()) holes_.emplace(reader_, range_.end);
  return std::nullopt;
}

// The ring for the longest window kept in it and a block: every window of
// a pipe; of a seekable source, those up to ring_window_max, or for a
// thread's part contiguous_window_max (its neighbours' parts hold rings of
// their own, so past a block's length each part reads its windows twice
// rather than keep them: memory does not grow with the threads). A
// seekable source's window whose ring cannot be had is read twice instead,
// as longer ones are: the same findings, only slower. From a pipe (or, for
// a window shorter than a block, beside other lengths), its length fails
// (a single run fails for want of memory) and the next longest is tried. A thread's part has no such
// fallback: its neighbours must hold what it holds.
std::optional<ScanFailure> Slides::make_ring() {
  // In a seekable source.
  std::uint64_t ring_max = threaded_ ? tuning_.contiguous_window_max : tuning_.ring_window_max;
  // A window read twice has the bytes leaving it checked in pieces of a
  // block, which must have entered whole when they leave: a window shorter
  // than a block guarantees that only when the reads keep to its pieces, as
  // they do for one length alone. Beside other lengths it stays in the ring.
  const auto may_read_twice = [&](std::size_t g) {
    return groups_.size() == 1 || groups_[g].len >= tuning_.block_len;
  };
  for (;;) {
    std::size_t near = groups_.size();  // the longest group in the ring, if any
    while (near != 0 && length_ && groups_[near - 1].len > ring_max && may_read_twice(near - 1)) --near;
    ring_window_ = near == 0 ? 0 : groups_[near - 1].len;
    auto ring = WindowRing::make(ring_window_, tuning_.block_len, tuning_.contiguous_window_max);
    if (ring) {
      ring_.emplace(std::move(*ring));
      for (std::size_t g = near; g < groups_.size(); ++g) {
        const std::uint64_t len = groups_[g].len;
        groups_[g].far = far_leave(len, std::max(range_.begin, len) - len);
      }
      return std::nullopt;
    }
    if (threaded_) throw std::bad_alloc();
    if (near == 0) return initial_failure(std::move(ring.error()));
    if (length_ && may_read_twice(near - 1)) {
      ring_max = groups_[near - 1].len - 1;
      continue;
    }
    sink_.length_failed(groups_[near - 1].index, initial_failure(std::move(ring.error())));
    groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(near - 1));
  }
}

std::unique_ptr<FarLeave> Slides::far_leave(std::uint64_t len, std::uint64_t origin) const {
  return std::make_unique<FarLeave>(source_.file, len, SLICE_LEN, tuning_.block_len, origin, range_.begin,
                                    range_.end);
}

ScanFailure Slides::initial_failure(common::IoError io) const {
  return initial_block_failure(source_, std::move(io));
}

SlidesEnd Slides::run() {
  if (groups_.empty()) return ended(SlidesEnd::Complete);
  try {
    if (range_.begin != 0) {
      // Every length's first window lies in the parts before this one: a
      // read that fails here is past the source's initial block.
      for (Group& g : groups_) g.started = true;
      if (auto error = read_before()) return ended(SlidesEnd::ReadFailed, std::move(*error));
      sink_.started(*this);
      // Bytes that could not be read run on from the part before into this
      // one: the rest of that stretch is this part's to skip and report.
      if (origin_ > position_) {
        stretch_ = position_;
        restart(range_.end ? std::min(origin_, *range_.end) : origin_);
        sink_.reached(position_);
      }
    }
    return scan();
  } catch (const std::bad_alloc&) {
    // Memory the scan needs as it goes (a candidate's check, a burst of
    // lines): it ends here, the lines found so far kept.
    SlidesEnd end;
    end.kind = SlidesEnd::Failed;
    end.failure = scan_out_of_memory(source_);
    return end;
  }
}

// A part that starts inside the source: the windows that end where it
// starts, read once for all lengths (the ring's from where it starts). Their
// holes are not read: their zeros cost a step of each CRC-32 and check, so
// the time a part takes to start follows the data, not the window's length.
// Skipping bytes that cannot be read, the windows start after the last of
// them, as they did in the part before, whose bytes these are and which
// reports them; the piece that holds the longest window's first byte is
// read whole for that, as the part before read it.
std::optional<common::IoError> Slides::read_before() {
  const std::uint64_t begin = range_.begin;
  const std::uint64_t first = begin - groups_.back().len;
  if (tuning_.skip_unreadable && length_ && first % PIECE_LEN != 0) {
    const std::uint64_t start = first / PIECE_LEN * PIECE_LEN;
    std::array<std::uint8_t, PIECE_LEN> piece;
    // Only bytes before the part: the part before reads no further.
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>({PIECE_LEN, *length_ - start, begin - start}));
    auto end = last_unreadable_end(source_.file, std::span(piece).first(n), start);
    if (!end) return std::move(end.error());
    if (*end) {
      skipped_ = true;
      origin_ = **end;
    }
  }
  for (;;) {
    const std::uint64_t origin = origin_;
    if (origin_ != 0) {
      for (Group& g : groups_) {
        const std::uint64_t from = std::min(std::max(origin_, begin - g.len), begin);
        g.started = from == begin - g.len;
        g.crc = crc32::Crc{0};
        if (g.far) g.far = far_leave(g.len, from);
      }
    }
    if (auto error = read_windows_before()) return error;
    if (origin_ == origin) return std::nullopt;
  }
}

// read_before's reads from origin_: when some bytes cannot be read, origin_
// moved past them, to be read again from there.
std::optional<common::IoError> Slides::read_windows_before() {
  const std::uint64_t begin = range_.begin;
  const std::uint64_t ring_from = begin - ring_window_;
  ring_->make_room(begin);
  std::vector<std::uint8_t> outside;  // of a window longer than the ring's
  // The bytes [at, stop) entered every window they lie in: bytes read, or
  // zeros when bytes is empty.
  const auto entered = [&](std::uint64_t at, std::uint64_t stop, std::span<const std::uint8_t> bytes) {
    for (Group& g : groups_) {
      const std::uint64_t first = std::max(origin_, begin - g.len);
      if (!g.far || stop <= first) continue;
      const std::uint64_t from = std::max(at, first);
      if (bytes.empty()) {
        g.far->entered_zeros(stop - from);
        g.crc = crc32::extend_by_zeros(g.crc, stop - from);
      } else {
        const auto part = bytes.subspan(static_cast<std::size_t>(from - at));
        g.far->entered(part);
        g.crc = crc32::extend(g.crc, part);
      }
    }
  };
  for (std::uint64_t at = std::min(std::max(origin_, begin - groups_.back().len), begin); at < begin;) {
    // Where holes cannot be told of, all of it is data.
    const auto asked = reader_.next_extent(at, begin);
    common::Extent extent = asked ? *asked : common::Extent{at, begin};
    if (extent.data_begin == extent.data_end) {
      // A file that ends before the part starts has no hole there: reading
      // it fails as it would.
      const auto length = reader_.length();
      if (length && *length < begin) extent = {at, begin};
    }
    if (extent.data_begin > at) {
      if (begin > ring_from) {
        for (std::uint64_t z = std::max(at, ring_from); z < extent.data_begin;) {
          const auto n =
              static_cast<std::size_t>(std::min<std::uint64_t>(extent.data_begin - z, ring_window_));
          for (const auto piece : ring_->pieces(z, n)) std::memset(piece.data(), 0, piece.size());
          z += n;
        }
      }
      entered(at, extent.data_begin, {});
      at = extent.data_begin;
    }
    while (at < extent.data_end) {
      std::uint64_t stop = std::min<std::uint64_t>(extent.data_end, at + tuning_.block_len);
      if (at < ring_from) stop = std::min(stop, ring_from);
      if (at >= ring_from) stop = std::min<std::uint64_t>(stop, at + ring_->room(at));
      const auto n = static_cast<std::size_t>(stop - at);
      std::span<std::uint8_t> bytes;
      if (at >= ring_from) {
        bytes = ring_->at(at, n);
      } else {
        outside.resize(n);
        bytes = outside;
      }
      if (auto error = reader_.read_exact_at(bytes, at)) {
        if (!skips(*error)) return error;
        auto end = last_unreadable_end(source_.file, bytes, at);
        if (!end) return std::move(end.error());
        if (*end) {
          skipped_ = true;
          origin_ = std::max(origin_, **end);
          return std::nullopt;
        }
      }
      entered(at, stop, bytes);
      at = stop;
    }
  }
  for (Group& g : groups_) {
    if (!g.far && g.started)
      for (const auto piece : ring_->pieces(begin - g.len, static_cast<std::size_t>(g.len)))
        g.crc = crc32::extend(g.crc, piece);
  }
  return std::nullopt;
}

SlidesEnd Slides::scan() {
  for (;;) {
    if (!sink_.before_read()) return ended(SlidesEnd::Stopped);
    if (range_.end && position_ == *range_.end) {
      if (stretch_ && !report_stretch(position_ - 1, true)) return ended(SlidesEnd::Stopped);
      return ended(SlidesEnd::Complete);
    }
    std::size_t asked = tuning_.block_len;
    if (range_.end) asked = static_cast<std::size_t>(std::min<std::uint64_t>(asked, *range_.end - position_));
    // A read ends where a first window does, so the window is read on its
    // own and checked before the bytes after it are read; blocks go on from
    // there.
    bool first_windows = false;  // the read only completes first windows
    for (const Group& g : groups_) {
      const std::uint64_t first_end = origin_ + g.len;
      if (!g.started && first_end > position_ && first_end - position_ < asked) {
        asked = static_cast<std::size_t>(first_end - position_);
        first_windows = true;
      }
    }
    // A block read where the window's bytes leave room for it, never past
    // a ring's end (window_ring.h). A window read twice checks the bytes
    // leaving it in pieces that must have entered whole, which reads of a
    // whole block ensure: beside one, a ring's block may wrap.
    ring_->make_room(position_);
    if (!far_) asked = std::min(asked, ring_->room(position_));
    const auto into = ring_->at(position_, asked);
    auto read = at_offsets_ ? reader_.read_at(into, position_) : reader_.read(into);
    if (!read) {
      if (!skips(read.error())) return ended(SlidesEnd::ReadFailed, std::move(read.error()));
      if (auto stopped = read_past_unreadable(into, std::move(read.error()))) return std::move(*stopped);
    } else {
      if (*read == 0) return end_of_source(range_.end ? SlidesEnd::SourceEnded : SlidesEnd::Complete);
      // A block shorter than asked for is the last: the scan ends with it
      // (on a failure, with nothing left to check).
      const bool last = *read < asked && !reader_.failure_waits();
      if (auto stopped = take(position_ + *read, last)) return std::move(*stopped);
    }
    // Holes are asked about after a block, not after a read that only
    // completes first windows: the block after them is read anyway, and
    // the question then covers the bytes it read.
    if (holes_ && !first_windows) {
      if (auto stopped = cross_hole()) return std::move(*stopped);
    }
  }
}

// The bytes read from position_ to end, in the ring, entering every
// window, after a stretch of bytes that could not be read, if that was
// being skipped. last: the source's last bytes. How the scan ended, when it
// did.
std::optional<SlidesEnd> Slides::take(std::uint64_t end, bool last) {
  if (stretch_ && !report_stretch(position_ - 1, false)) return ended(SlidesEnd::Stopped);
  sink_.reached(end);
  for (Group& g : groups_) {
    if (!g.far) continue;
    g.far->entered(ring_->at(position_, static_cast<std::size_t>(end - position_)));
    if (last) g.far->closed();
  }
  // Without threads beside it, a slice at a time, so a burst of matches
  // in every length needs no more memory than a slice's worth for each;
  // with them, a block at a time, so they meet once a block.
  const std::uint64_t unit = workers_ ? end - position_ : SLICE_LEN;
  for (std::uint64_t at = position_; at < end;) {
    std::uint64_t unit_end = std::min(end, at + unit);
    if (auto stopped = slide(at, unit_end, last && unit_end == end)) return stopped;
    at = unit_end;
  }
  position_ = end;
  return std::nullopt;
}

// Only a source read at any offset can be read past bytes that cannot be:
// a pipe's next bytes after a failure are not these.
bool Slides::skips(const common::IoError& error) const {
  return tuning_.skip_unreadable && length_ && media_error(error);
}

// A read into `into` that failed (error) on the medium, read again in
// pieces: the bytes read slid, those that still cannot be read skipped, and
// a reader in order moved on to where the pieces end.
std::optional<SlidesEnd> Slides::read_past_unreadable(std::span<std::uint8_t> into, common::IoError error) {
  const std::uint64_t at = position_;
  PieceReads pieces = read_in_pieces(source_.file, into, at, range_.end);
  if (pieces.error) return ended(SlidesEnd::ReadFailed, std::move(*pieces.error));
  for (const auto& [from, to] : pieces.unreadable) {
    if (from > position_) {
      if (auto stopped = take(from, false)) return stopped;
    }
    if (auto stopped = skip(from, to)) return stopped;
  }
  const std::uint64_t end = std::min<std::uint64_t>(pieces.end, at + into.size());
  if (end > position_) {
    if (auto stopped = take(end, pieces.source_ended)) return stopped;
  }
  // Nothing read nor skipped (a file cut short under a read that failed):
  // the read fails as it did.
  if (position_ == at || (!at_offsets_ && !reader_.skip_to(position_))) {
    return ended(SlidesEnd::ReadFailed, std::move(error));
  }
  return std::nullopt;
}

// Bytes [from, to) cannot be read, from position_: the windows over them
// are given up, those read twice checked up to them first, and windows
// start again after them, as at a source's start.
std::optional<SlidesEnd> Slides::skip(std::uint64_t from, std::uint64_t to) {
  skipped_ = true;
  if (!stretch_) {
    for (Group& g : groups_) {
      if (!g.far || !g.started) continue;
      if (auto error = g.far->finish(from)) return ended(SlidesEnd::ReadFailed, std::move(*error));
    }
    stretch_ = from;
  }
  restart(to);
  sink_.reached(to);
  return std::nullopt;
}

// Every window starts again from at, as from a source's start.
void Slides::restart(std::uint64_t at) {
  origin_ = position_ = at;
  for (Group& g : groups_) {
    g.started = false;
    g.crc = crc32::Crc{0};
    g.slider->restart();
    if (g.far) g.far = far_leave(g.len, at);
  }
}

// The stretch being skipped ends at last: said. False stops the scan.
bool Slides::report_stretch(std::uint64_t last, bool to_part_end) {
  const std::uint64_t first = *std::exchange(stretch_, std::nullopt);
  return sink_.skipped(first, last, to_part_end);
}

// The bytes [begin, end) entering every window: each length slid over them,
// on every thread, then their matches handed on. last: the source's last
// bytes. How the scan ended, when it did.
std::optional<SlidesEnd> Slides::slide(std::uint64_t begin, std::uint64_t end, bool last) {
  const std::function<void(std::size_t)> work = [&](std::size_t gi) {
    slide_group(groups_[gi], begin, end, last);
  };
  if (workers_) {
    workers_->run(groups_.size(), work);
  } else {
    for (std::size_t gi = 0; gi < groups_.size(); ++gi) work(gi);
  }
  for (Group& g : groups_) {
    if (g.out_of_memory) throw std::bad_alloc();
    if (g.read_failure) return ended(SlidesEnd::ReadFailed, std::move(*g.read_failure));
  }
  slid_.clear();
  for (const Group& g : groups_) {
    if (!g.hits.empty()) slid_.push_back({g.index, &g.hits});
  }
  const bool go_on = slid_.empty() || sink_.matched(*this);
  for (Group& g : groups_) {
    if (g.hits.capacity() > HITS_KEPT) std::vector<Hit>().swap(g.hits);
  }
  if (!go_on) return ended(SlidesEnd::Stopped);
  return std::nullopt;
}

// One length's slide over a block, a slice at a time. Touches nothing but
// the length's own state, and reads the ring.
void Slides::slide_group(Group& g, std::uint64_t begin, std::uint64_t end, bool last) noexcept {
  g.hits.clear();
  try {
    for (std::uint64_t at = begin; at < end && !g.read_failure; at += SLICE_LEN) {
      const std::uint64_t slice_end = std::min(end, at + SLICE_LEN);
      slide_slice(g, at, slice_end, last && slice_end == end);
    }
  } catch (const std::bad_alloc&) {
    g.out_of_memory = true;
  }
}

void Slides::slide_slice(Group& g, std::uint64_t begin, std::uint64_t end, bool last) {
  std::uint64_t from = begin;
  if (!g.started) {
    const std::uint64_t first_end = origin_ + g.len;
    if (g.far) {  // its first window, a piece at a time
      const auto n = static_cast<std::size_t>(std::min(end, first_end) - begin);
      g.crc = crc32::extend(g.crc, ring_->at(begin, n));
    }
    if (end < first_end) return;
    // The first window: its last byte is in these.
    if (!g.far) g.crc = crc32::Crc{crc32::crc32_of(ring_->at(origin_, static_cast<std::size_t>(g.len)))};
    g.started = true;
    if (g.slider->wanted(g.crc)) add_hit(g, first_end - 1, g.crc, ring_->at(first_end - 1, 1)[0]);
    from = first_end;
  }
  if (from == end) return;
  const auto n = static_cast<std::size_t>(end - from);
  std::span<const std::uint8_t> leave;
  if (g.far) {
    auto read = g.far->leaving(from, n, last);
    if (!read) {
      g.read_failure = std::move(read.error());
      return;
    }
    leave = *read;
  } else {
    leave = ring_->at(from - g.len, n);
  }
  const Block block{ring_->at(from, n), leave, from};
  g.crc = *g.slider->slide(block, g.crc, [&](std::size_t i, std::uint64_t, crc32::Crc crc) {
    add_hit(g, from + i, crc, block.enter[i]);
    return true;
  });
  g.slider->trim();
}

void Slides::add_hit(Group& g, std::uint64_t last, crc32::Crc crc, std::uint8_t entering) {
  if (!g.hits.empty()) {
    Hit& run = g.hits.back();
    if (run.crc == crc && run.entering == entering && run.first + run.count == last) {
      ++run.count;
      return;
    }
  }
  g.hits.push_back({last, 1, crc, entering});
}

// Past a block: when the scan has reached a hole that holds the longest
// window read whole so far (every window, once all are), moves on through
// it, the sink told of the windows of zeros in it. A window not yet read
// whole only grows by the hole's zeros, without reading them, up to the byte
// before its last: that byte, and what the window is then, are read and
// slid as any. So a window longer than the source's data costs its data,
// not its length. How the scan ended, when it did.
std::optional<SlidesEnd> Slides::cross_hole() {
  const Group* read_whole = nullptr;  // the longest started
  std::uint64_t to_max = UINT64_MAX;  // the least last byte of an unstarted window
  for (const Group& g : groups_) {
    if (g.started) {
      read_whole = &g;
    } else {
      to_max = std::min(to_max, origin_ + g.len - 1);
    }
  }
  if (to_max <= position_) return std::nullopt;
  auto jump = read_whole ? holes_->jump_from(position_, read_whole->len, read_whole->crc,
                                             read_whole->zeros_crc, to_max)
                         : holes_->jump_from(position_, 0, crc32::Crc{0}, crc32::Crc{0}, to_max);
  if (!jump) {
    SlidesEnd end = ended(SlidesEnd::Failed);
    end.failure = read_failure(source_, std::move(jump.error()));
    return end;
  }
  if (!*jump) return std::nullopt;
  const std::uint64_t to = **jump;
  if (at_offsets_ ? reader_.failure_waits() : !reader_.skip_to(to)) return std::nullopt;
  // A stretch open before the hole ends where the hole begins.
  if (stretch_ && !report_stretch(position_ - 1, false)) return ended(SlidesEnd::Stopped);
  // The ring's bytes from the hole: those the jump passes, the whole ring's
  // window when it passes more.
  const auto zeros = static_cast<std::size_t>(std::min(to - position_, ring_window_));
  ring_->make_room(to);
  for (const auto piece : ring_->pieces(to - zeros, zeros)) std::memset(piece.data(), 0, piece.size());
  for (Group& g : groups_) {
    if (g.started) {
      g.crc = g.zeros_crc;
      if (g.far) g.far->crossed(to);
    } else if (g.far) {
      g.crc = crc32::extend_by_zeros(g.crc, to - position_);
      g.far->entered_zeros(to - position_);
    }
  }
  const bool go_on = read_whole == nullptr || sink_.crossed(position_, to, origin_);
  position_ = to;
  sink_.reached(to);
  if (!go_on) return ended(SlidesEnd::Stopped);
  return std::nullopt;
}

// The source ended: the bytes read twice checked to the last.
SlidesEnd Slides::end_of_source(SlidesEnd::Kind kind) {
  if (stretch_ && !report_stretch(position_ - 1, false)) return ended(SlidesEnd::Stopped);
  for (Group& g : groups_) {
    if (!g.far || !g.started) continue;
    if (auto error = g.far->finish(position_)) return ended(SlidesEnd::ReadFailed, std::move(*error));
  }
  return ended(kind);
}

SlidesEnd Slides::ended(SlidesEnd::Kind kind, std::optional<common::IoError> read_error) const {
  SlidesEnd end;
  end.kind = kind;
  end.read_error = std::move(read_error);
  end.started.assign(wants_.size(), true);
  // A length whose windows started again after bytes that could not be read
  // may have none after them: the source was still read to its end.
  for (const Group& g : groups_) end.started[g.index] = g.started || skipped_;
  return end;
}

WindowBytes Slides::window(std::uint64_t last, std::uint64_t len) const {
  if (len > ring_window_) {
    const auto far = std::lower_bound(groups_.begin(), groups_.end(), len,
                                      [](const Group& g, std::uint64_t l) { return g.len < l; });
    return {{}, true, last + 1 - len, len, far->far->seen_from(last + 1 - len)};
  }
  const auto [first, second] = ring_->pieces(last + 1 - len, static_cast<std::size_t>(len));
  return {{first, second}};
}

common::KeyedDigest Slides::window_digest() const {
  common::KeyedHasher all;
  // The windows start at origin_, where it is inside them (two parts that
  // start them at different places hash different bytes); a part that
  // starts inside bytes that cannot be read, or ends inside them, has no
  // bytes of them yet.
  const std::uint64_t origin = std::min(origin_, position_);
  const std::uint64_t from = std::max(origin, position_ - ring_window_);
  if (from < position_)
    for (const auto piece : ring_->pieces(from, static_cast<std::size_t>(position_ - from)))
      all.update(piece);
  for (const Group& g : groups_) {
    if (!g.far || origin_ >= position_) continue;
    const common::KeyedDigest far = g.far->window_digest();
    const std::uint64_t record[2] = {far.low, far.high};
    all.update({reinterpret_cast<const std::uint8_t*>(record), sizeof record});
  }
  return all.digest();
}

}  // namespace gapseek
