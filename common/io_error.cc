/*
 * Builds IoError values and turns one into its one-line record. os_error takes an errno value and
 * gets the kind from errno_kind; the other makers set the kind themselves and leave the code 0.
 * Each kind made here is a string literal, so the view stays valid however long the error is kept.
 * record_form picks the layout by form alone, and only the Os layout prints the code.
 */
#include "common/io_error.h"

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace common {

// EPERM and EACCES share one name, so a kind can't be turned back into its errno value; the code
// kept beside it in an Os error tells them apart.
std::string_view errno_kind(int code) {
  switch (code) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    case EAGAIN: return "WouldBlock";  // EWOULDBLOCK has the same value here
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EINPROGRESS: return "InProgress";
    default: return "Uncategorized";
  }
}

IoError os_error(int code) {
  // Copied at once, as a later strerror call may overwrite the text it returned.
  std::string text = std::strerror(code);
  // The empty() test comes first because back() needs at least one character.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return {IoError::Form::Os, code, errno_kind(code), std::move(text)};
}

// No message is set: the Kind layout prints the kind alone.
IoError out_of_memory() { return {IoError::Form::Kind, 0, "OutOfMemory", {}}; }

IoError unexpected_eof() {
  return {IoError::Form::Fixed, 0, "UnexpectedEof", "failed to fill whole buffer"};
}

IoError write_zero() {
  return {IoError::Form::Fixed, 0, "WriteZero", "failed to write whole buffer"};
}

IoError changed_while_read(std::string message) {
  return {IoError::Form::Fixed, 0, "InvalidData", std::move(message)};
}

std::string record_form(const IoError& error) {
  const std::string kind(error.kind);
  const std::string message = quoted(error.message, QuoteSingle::Keep);
  switch (error.form) {
    case IoError::Form::Os:
      return "Os { code: " + std::to_string(error.code) + ", kind: " + kind +
             ", message: " + message + " }";
    case IoError::Form::Kind:
      return "Kind(" + kind + ")";
    case IoError::Form::Fixed:
      return "Error { kind: " + kind + ", message: " + message + " }";
  }
  // Reached only if form holds none of the three enumerators, as each case returns.
  return kind;
}

}  // namespace common
