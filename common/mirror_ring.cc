/*
 * Makes a ring by mapping one piece of anonymous memory at two adjacent addresses, so a write
 * through either half shows in the other. A MirrorRing owns both halves as one range of 2 * size_
 * bytes; a null base_ marks one that was moved from and has nothing to unmap.
 */
#include "common/mirror_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include "common/read_file.h"

namespace common {

Expected<MirrorRing, IoError> MirrorRing::make(std::size_t min_size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (min_size == 0) min_size = 1;
  // Keeps the rounding up and the 2 * size below from overflowing.
  if (min_size > SIZE_MAX / 2 - page) return out_of_memory();
  // With 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
  const std::size_t size = (min_size + page - 1) / page * page;
  const Fd memory(::memfd_create("ring", MFD_CLOEXEC));
  if (memory.get() < 0 || ::ftruncate(memory.get(), static_cast<off_t>(size)) != 0) return out_of_memory();
  // Both halves reserved at once, so nothing else can land between them.
  void* both = ::mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (both == MAP_FAILED) return out_of_memory();
  auto* base = static_cast<std::uint8_t*>(both);
  for (std::uint8_t* half : {base, base + size}) {
    // MAP_FIXED replaces the reservation in place, and MAP_SHARED makes both halves the same
    // memory. The mappings hold that memory without the descriptor.
    if (::mmap(half, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memory.get(), 0) == MAP_FAILED) {
      ::munmap(base, 2 * size);
      return out_of_memory();
    }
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
