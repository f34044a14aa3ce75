// The run: usage or prepare-and-sweep, and the one place a fatal stop
// becomes its line and status.

#include "zerofit/src/run.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "digest/digest.h"
#include "zerofit/src/args.h"
#include "zerofit/src/input.h"
#include "zerofit/src/stop.h"
#include "zerofit/src/sweep.h"

namespace zerofit {
namespace {

// args: three or four, the digest taken from a fifth already.
std::optional<Stop> prepare_and_sweep(std::span<const std::string_view> args,
                                      const std::optional<digest::Digest>& target_digest, Fill fill,
                                      std::ostream& out, std::ostream& err, std::optional<int> progress_fd) {
  const auto prepared = prepare(args, progress_fd, target_digest.has_value(), fill);
  if (!prepared) return prepared.error();
  const Prepared& p = *prepared;
  SweepOptions options{target_digest, nullptr, progress_fd.value_or(-1), fill};
  if (progress_fd && ::isatty(*progress_fd)) options.terminal = &err;
  return sweep(p.core, p.core_bytes(), p.target_size, p.target_crc, p.outfile, out, options);
}

// Standard output is flushed first, so that what it holds comes before the
// line that ends the run.
int report(const Stop& stop, std::ostream& out, std::ostream& err) {
  out.flush();
  if (stop.line) err << *stop.line << "\n" << std::flush;
  return EXIT_FATAL;
}

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
        std::optional<int> progress_fd) {
  const CommandLine command = parse_command_line(args.subspan(1));
  if (command.kind == CommandLine::Help || command.kind == CommandLine::Version) {
    const std::string text =
        command.kind == CommandLine::Help ? std::string(HELP_TEXT) : "zerofit " REPAIR_VERSION "\n";
    if (const auto stop = write_stdout(out, text)) return report(*stop, out, err);
    return EXIT_OK;
  }
  // A fifth argument is taken only as a digest; anything else there is a
  // wrong count of arguments, as before, and opens no file.
  const std::span<const std::string_view> rest = command.positionals;
  std::optional<digest::Digest> target_digest;
  if (rest.size() == 5) target_digest = digest::parse_hex(rest[4]);
  if (command.kind == CommandLine::Usage || (rest.size() != 3 && rest.size() != 4 && !target_digest)) {
    err << USAGE_TEXT << std::flush;
    return EXIT_USAGE;
  }
  // The digest comes after the outfile, so with one an empty outfile
  // stands for none: the matches are listed with their digests.
  const std::size_t used = target_digest && rest[3].empty() ? 3 : std::min<std::size_t>(rest.size(), 4);
  if (const auto stop = prepare_and_sweep(rest.first(used), target_digest, command.fill, out, err, progress_fd)) {
    return report(*stop, out, err);
  }
  return EXIT_OK;
}

}  // namespace zerofit
