// The run: usage or prepare-and-sweep, with fatal stops turned into their
// line and status.

#include "main.h"

namespace zerofit {

void fatal(std::string_view message) { throw FatalStop{std::string(message)}; }

void fatal(std::string_view message, std::string_view description) {
  throw FatalStop{std::string(message) + ": " + std::string(description)};
}

void fatal_description(std::string_view description) { throw FatalStop{std::string(description)}; }

void fatal_assertion(std::string_view condition) {
  throw FatalStop{"assertion failed: " + std::string(condition)};
}

void fatal_quietly() { throw FatalStop{"", true}; }

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // args must hold at least the program's path, since subspan(1) of an empty span is undefined.
  const auto rest = args.subspan(1);
  if (rest.size() != 3 && rest.size() != 4) {
    err << USAGE_TEXT << std::flush;
    return EXIT_USAGE;
  }
  try {
    // p has to outlive sweep, because p.core is a view into p.input.
    const Prepared p = prepare(rest);
    sweep(p.core, p.core_start, p.target_size, p.target_crc, p.outfile, out);
    return EXIT_OK;
  } catch (const FatalStop& stop) {
    // Placement lines found before the stop must come out ahead of the line that explains it.
    out.flush();
    // A quiet stop prints nothing, yet the status is still EXIT_FATAL, so a caller can tell the
    // run was cut short.
    if (!stop.quiet) err << stop.line << "\n" << std::flush;
    return EXIT_FATAL;
  }
}

}  // namespace zerofit
