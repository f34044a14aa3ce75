#pragma once

// An I/O failure as both programs report it, and its one-line record form:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Kind(OutOfMemory)
//   Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }

#include <string>
#include <string_view>

namespace common {

struct IoError {
  enum class Form { Os, Kind, Fixed };
  Form form = Form::Os;
  int code = 0;          // Os only: the errno value
  std::string_view kind; // kind name, e.g. "NotFound"
  std::string message;   // Os: the C library's text; Fixed: the fixed text
};

// The kind name of an errno value; "Uncategorized" for any without one.
[[nodiscard]] std::string_view errno_kind(int code);

// An operating-system error, with the C library's text for the code.
[[nodiscard]] IoError os_error(int code);
[[nodiscard]] IoError out_of_memory();
[[nodiscard]] IoError unexpected_eof();  // a read that ended before it was filled
[[nodiscard]] IoError write_zero();      // a write that took no bytes
// Bytes read before are no longer the same: the file changed under the run.
// Kind InvalidData; message says, in the program's words, what changed.
[[nodiscard]] IoError changed_while_read(std::string message);

[[nodiscard]] std::string record_form(const IoError& error);

}  // namespace common
