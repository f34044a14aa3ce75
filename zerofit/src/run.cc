// The run: usage or prepare-and-sweep, and the one place a fatal stop
// becomes its line and status.

#include "run.h"

#include <cerrno>
#include <optional>

#include "input.h"
#include "stop.h"
#include "sweep.h"
#include "write_stream.h"

namespace zerofit {
namespace {

std::optional<Stop> prepare_and_sweep(std::span<const std::string_view> args, std::ostream& out,
                                      std::optional<int> progress_fd) {
  const auto prepared = prepare(args, progress_fd);
  if (!prepared) return prepared.error();
  const Prepared& p = *prepared;
  return sweep(p.core, p.core_bytes(), p.target_size, p.target_crc, p.outfile, out);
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
  const auto rest = args.subspan(1);
  if (!rest.empty() && (rest[0] == "--help" || rest[0] == "--version")) {
    const std::string text = rest[0] == "--help" ? std::string(HELP_TEXT) : "zerofit " REPAIR_VERSION "\n";
    const auto code = common::write_and_flush(out, text);
    if (!code) return EXIT_OK;
    if (*code == EPIPE) return report(Stop::quietly(), out, err);
    return report(Stop::message("couldn't write standard output", common::record_form(common::os_error(*code))),
                  out, err);
  }
  if (rest.size() != 3 && rest.size() != 4) {
    err << USAGE_TEXT << std::flush;
    return EXIT_USAGE;
  }
  if (const auto stop = prepare_and_sweep(rest, out, progress_fd)) return report(*stop, out, err);
  return EXIT_OK;
}

}  // namespace zerofit
