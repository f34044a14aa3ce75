#include "common/memory_backstop.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

#include "common/signal_cleanup.h"

namespace common {
namespace {

int backstop_status = 1;
std::string_view backstop_line;
std::ostream* backstop_out = nullptr;
std::terminate_handler earlier_terminate = nullptr;
// Set by the first allocation that failed: a std::terminate without an
// exception after it is the runtime that could not allocate the exception.
std::atomic<bool> allocation_failed{false};

void put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Called by operator new when an allocation fails: notes it, then fails it
// as it would have failed anyway.
void note_failed_allocation() {
  allocation_failed = true;
  throw std::bad_alloc();
}

bool ended_by_memory() {
  // The type alone: looking at the exception itself would rethrow it, which
  // allocates.
  const std::type_info* const type = abi::__cxa_current_exception_type();
  if (type == nullptr) return allocation_failed;
  return *type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length);
}

[[noreturn]] void on_terminate() {
  if (ended_by_memory()) std::_Exit(memory_ran_out());
  if (earlier_terminate) earlier_terminate();
  std::abort();
}

}  // namespace

void install_memory_backstop(int status, std::string_view line) {
  backstop_status = status;
  backstop_line = line;
  std::set_new_handler(note_failed_allocation);
  earlier_terminate = std::set_terminate(on_terminate);
}

void set_memory_backstop_out(std::ostream* out) { backstop_out = out; }

int memory_ran_out() {
  clean_up_before_exit();
  if (backstop_out) backstop_out->flush();
  put(backstop_line);
  put("\n");
  return backstop_status;
}

}  // namespace common
