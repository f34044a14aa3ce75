// The listing and digest-file parsers on any bytes: no crash, no undefined
// behaviour, and every file they accept has a path that stays inside its
// directory, whatever the format.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gapseek/src/set/listing.h"

namespace {

bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto listing = gapseek::parse_listing(text);
  if (listing) {
    const auto first = gapseek::first_of_path(listing->files);
    for (std::size_t i = 0; i < listing->files.size(); ++i) {
      const auto& file = listing->files[i];
      if (!stays_inside(gapseek::listed_path(file)) || file.line == 0 || first[i] > i) __builtin_trap();
    }
  }
  const auto digests = gapseek::parse_digests(text);
  if (digests && listing) (void)gapseek::join_digests(*listing, *digests, "fuzz");
  return 0;
}
