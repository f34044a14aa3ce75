// The keyed hash: XXH3 under a secret drawn once per run.

#include "common/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
// Debian's x86-64 library picks the widest vectors the processor has (AVX2,
// AVX-512) behind these names; built plain, it uses SSE2 only, half as fast.
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#else
#include <xxhash.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "common/check.h"
#include "common/zero_bytes.h"

namespace common {
namespace {

// XXH3's secrets are at least XXH3_SECRET_SIZE_MIN bytes; 192 is the size of
// its own, the one its seeds are mixed into. All random here: the whole
// secret is the key, not 64 bits of it added to a published one.
constexpr std::size_t SECRET_LEN = 192;
static_assert(SECRET_LEN >= XXH3_SECRET_SIZE_MIN);

// The secret, or why it could not be had. Plain bytes and numbers: drawing
// allocates nothing.
struct Drawn {
  std::array<std::uint8_t, SECRET_LEN> bytes{};
  int error = 0;            // /dev/urandom's errno when neither source gave the bytes
  bool not_device = false;  // /dev/urandom was there but no character device
  [[nodiscard]] bool ok() const { return error == 0 && !not_device; }
};

// Fills bytes from getrandom; false once it refuses (ENOSYS on an old
// kernel, EPERM or ENOSYS under a seccomp filter).
bool fill_from_getrandom(std::span<std::uint8_t> bytes) {
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Fills bytes from /dev/urandom, where getrandom is refused. Only a
// character device is read: a file put in its place would give a secret
// someone else knows. openat rather than open: the call the tests' fault
// library sees, to make the device unavailable.
void fill_from_urandom(Drawn& drawn) {
  const int fd = ::openat(AT_FDCWD, URANDOM_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    drawn.error = errno;
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    drawn.error = errno;
  } else if (!S_ISCHR(st.st_mode)) {
    drawn.not_device = true;
  }
  for (std::size_t got = 0; drawn.ok() && got < drawn.bytes.size();) {
    const ssize_t n = ::read(fd, drawn.bytes.data() + got, drawn.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) drawn.error = errno;
    if (n == 0) drawn.error = EIO;  // a device that ends gives no secret
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Drawn once, by whichever thread comes first; the others wait for it.
const Drawn& drawn() {
  static const Drawn once = [] {
    Drawn d;
    if (!fill_from_getrandom(d.bytes)) fill_from_urandom(d);
    return d;
  }();
  return once;
}

const std::array<std::uint8_t, SECRET_LEN>& secret() {
  check(drawn().ok(), "the keyed hash has its secret (draw_keyed_secret at setup)");
  return drawn().bytes;
}

KeyedDigest from_xxh(XXH128_hash_t h) { return {h.low64, h.high64}; }

// Zeros fed a block at a time.
constexpr std::array<std::uint8_t, 1 << 14> ZEROS{};

}  // namespace

std::optional<IoError> draw_keyed_secret() {
  const Drawn& d = drawn();
  if (d.ok()) return std::nullopt;
  if (d.not_device) return IoError{IoError::Form::Fixed, 0, "InvalidData", "not a character device"};
  return os_error(d.error);
}

struct KeyedHasher::State {
  State() : xxh(XXH3_createState()) {
    if (!xxh) throw std::bad_alloc();
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  XXH3_state_t* xxh;
};

KeyedHasher::KeyedHasher() : state_(std::make_unique<State>()) { reset(); }
KeyedHasher::~KeyedHasher() = default;
KeyedHasher::KeyedHasher(KeyedHasher&&) noexcept = default;
KeyedHasher& KeyedHasher::operator=(KeyedHasher&&) noexcept = default;

void KeyedHasher::reset() { (void)XXH3_128bits_reset_withSecret(state_->xxh, secret().data(), SECRET_LEN); }

void KeyedHasher::update(std::span<const std::uint8_t> bytes) {
  (void)XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size());
}

void KeyedHasher::update_zeros(std::uint64_t n) {
  while (n != 0) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, ZEROS.size()));
    update(std::span(ZEROS).first(len));
    n -= len;
  }
}

KeyedDigest KeyedHasher::digest() const { return from_xxh(XXH3_128bits_digest(state_->xxh)); }

KeyedDigest keyed_digest(std::span<const std::uint8_t> bytes) {
  return from_xxh(XXH3_128bits_withSecret(bytes.data(), bytes.size(), secret().data(), SECRET_LEN));
}

SparseKeyedDigest::SparseKeyedDigest(std::uint64_t from) : at_(from), zeros_(from % CHUNK_LEN) {}

void SparseKeyedDigest::end_chunk() {
  if (chunk_has_data_) {
    // The chunk's index, then its digest: a chunk left out, or moved, changes
    // what is hashed.
    const KeyedDigest d = chunk_.digest();
    const std::uint64_t record[3] = {chunk_index_, d.low, d.high};
    all_.update({reinterpret_cast<const std::uint8_t*>(record), sizeof record});
    chunk_.reset();
  }
  chunk_has_data_ = false;
  zeros_ = 0;
}

void SparseKeyedDigest::bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto len =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), CHUNK_LEN - at_ % CHUNK_LEN));
    const auto piece = bytes.first(len);
    const std::size_t tail = trailing_zeros(piece);
    if (tail != len) {
      // Hashed up to its last non-zero byte, after the zeros before it.
      chunk_.update_zeros(zeros_);
      chunk_.update(piece.first(len - tail));
      chunk_has_data_ = true;
      chunk_index_ = at_ / CHUNK_LEN;
      zeros_ = tail;
    } else {
      zeros_ += len;
    }
    at_ += len;
    bytes = bytes.subspan(len);
    if (at_ % CHUNK_LEN == 0) end_chunk();
  }
}

void SparseKeyedDigest::zeros(std::uint64_t n) {
  const std::uint64_t to_chunk_end = CHUNK_LEN - at_ % CHUNK_LEN;
  if (n < to_chunk_end) {
    at_ += n;
    zeros_ += n;
    return;
  }
  at_ += to_chunk_end;
  end_chunk();
  at_ += n - to_chunk_end;
  zeros_ = at_ % CHUNK_LEN;
}

KeyedDigest SparseKeyedDigest::finish() {
  end_chunk();
  return all_.digest();
}

}  // namespace common
