// crcmend's work on one class without the candidates' digests: the pass
// over the copy for its CRC-32 (and for a cut the second pass), then the
// class's search, as the program runs them. Prints how many candidates
// the class found. bench/crcmend_bench.py times it against bulk_crc.
//
//   crcmend_search one-bit|one-byte|burst|two-bits|three-bits|cut FILE TARGET_SIZE TARGET_CRC

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/read_file.h"
#include "crcmend/src/bits.h"
#include "crcmend/src/copy.h"
#include "crcmend/src/search.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: crcmend_search one-bit|one-byte|burst|two-bits|three-bits|cut FILE TARGET_SIZE TARGET_CRC\n");
    return 2;
  }
  const std::string mend_class = argv[1];
  auto file = common::open_for_reading(argv[2]);
  if (!file) return 1;
  const auto len = common::seekable_length(*file);
  if (!len) return 1;
  const common::FileId id = common::file_id(file->get());
  const crcmend::Copy copy(argv[2], "FILE", std::move(*file), *len, id);
  const std::uint64_t target_len = std::strtoull(argv[3], nullptr, 10);
  const crc32::Crc target{static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 16))};
  const auto crcs = crcmend::crcs_of(copy, mend_class == "cut" ? copy.size() - target_len : 0, [](std::uint64_t) {});
  if (!crcs) return 1;
  std::size_t found = 0;
  if (mend_class == "cut") {
    const auto cuts = crcmend::cuts_of(copy, target_len, crcs->copy, crcs->head, target, [](std::uint64_t) {});
    if (!cuts) return 1;
    found = cuts->size();
  } else {
    const std::uint32_t syndrome = crcmend::syndrome(crcs->copy, target);
    if (syndrome == 0) return 1;
    if (mend_class == "burst") {
      found = crcmend::burst_mends(copy.size(), syndrome).size();
    } else if (mend_class == "two-bits") {
      found = crcmend::two_bit_mends(copy.size(), syndrome).size();
    } else if (mend_class == "three-bits") {
      found = crcmend::three_bit_mends(copy.size(), syndrome, UINT64_MAX - 1)->size();
    } else {
      found = crcmend::one_byte_mends(copy.size(), syndrome, mend_class == "one-bit").size();
    }
  }
  std::printf("%zu\n", found);
  return 0;
}
