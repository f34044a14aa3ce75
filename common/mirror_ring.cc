#include "common/mirror_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include "common/read_file.h"

namespace common {

namespace {

// The pages of both halves from a memory file mapped twice.
bool map_file_twice(std::uint8_t* base, std::size_t size) {
  const Fd memory(::memfd_create("ring", MFD_CLOEXEC));
  if (memory.get() < 0 || ::ftruncate(memory.get(), static_cast<off_t>(size)) != 0) return false;
  for (std::uint8_t* half : {base, base + size}) {
    if (::mmap(half, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memory.get(), 0) == MAP_FAILED)
      return false;
  }
  return true;
}

// The same without a file: shared memory with no name, its mapping
// duplicated (mremap of a shared mapping from an old size of 0). A memory
// file counts against the file-size limit (RLIMIT_FSIZE), which a run
// under that limit, set so the files it writes stay small, must not meet
// for memory.
bool map_memory_twice(std::uint8_t* base, std::size_t size) {
  if (::mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    return false;
  return ::mremap(base, 0, size, MREMAP_MAYMOVE | MREMAP_FIXED, base + size) != MAP_FAILED;
}

}  // namespace

Expected<MirrorRing, IoError> MirrorRing::make(std::size_t min_size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (min_size == 0) min_size = 1;
  if (min_size > SIZE_MAX / 2 - page) return out_of_memory();
  const std::size_t size = (min_size + page - 1) / page * page;
  // Both halves reserved at once, so nothing else can land between them.
  void* both = ::mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (both == MAP_FAILED) return out_of_memory();
  auto* base = static_cast<std::uint8_t*>(both);
  if (!map_file_twice(base, size) && !map_memory_twice(base, size)) {
    ::munmap(base, 2 * size);
    return out_of_memory();
  }
  return MirrorRing(base, size);
}

MirrorRing& MirrorRing::operator=(MirrorRing&& other) noexcept {
  if (this != &other) {
    if (base_) ::munmap(base_, 2 * size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MirrorRing::~MirrorRing() {
  if (base_) ::munmap(base_, 2 * size_);
}

}  // namespace common
