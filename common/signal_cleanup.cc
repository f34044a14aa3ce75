#include "common/signal_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>

namespace common {
namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

std::atomic<int> progress_fd{-1};
// How many SignalsDeferred are alive, and the first signal that came
// meanwhile: (deferrers << 8) | signal; or DYING, once a signal is ending
// the run. One word, so that the handler's "note it" or "end it", a
// deferrer's start and the last deferrer's "take it" cannot pass each
// other: no deferred step starts once a handler (on any thread) has chosen
// to end the run.
std::atomic<unsigned> deferred{0};
constexpr unsigned ONE_DEFERRER = 1u << 8;
constexpr unsigned DYING = 0xff;  // no deferrer, and no signal's number
std::atomic<int> temp_dir_fd{-1};  // valid: temp_name holds the name
char temp_name[256];

static_assert(std::atomic<int>::is_always_lock_free);

void clean_up_and_die(int sig) {
  clean_up_before_exit();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void on_signal(int sig) {
  unsigned now = deferred.load();
  for (;;) {
    if (now == DYING) return;  // another thread is ending the run already
    if (now >= ONE_DEFERRER) {
      if ((now & 0xff) != 0) return;  // one is noted already
      if (deferred.compare_exchange_weak(now, now | static_cast<unsigned>(sig))) return;
    } else if (deferred.compare_exchange_weak(now, DYING)) {
      break;
    }
  }
  clean_up_and_die(sig);
}

}  // namespace

void clean_up_before_exit() {
  if (const int fd = progress_fd.exchange(-1); fd >= 0) {
    static constexpr char ERASE[] = "\r\x1b[K";
    (void)::write(fd, ERASE, sizeof ERASE - 1);
  }
  if (const int dir = temp_dir_fd.exchange(-1); dir >= 0) ::unlinkat(dir, temp_name, 0);
}

void install_signal_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : SIGNALS) sigaddset(&action.sa_mask, sig);
    for (const int sig : SIGNALS) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      if (now.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
    }
  });
}

void set_progress_shown(int fd) {
  if (fd >= 0) install_signal_cleanup();
  progress_fd = fd;
}

void set_pending_temp(int dir_fd, const char* name) {
  install_signal_cleanup();
  temp_dir_fd = -1;
  const std::size_t len = std::min(std::strlen(name), sizeof temp_name - 1);
  std::memcpy(temp_name, name, len);
  temp_name[len] = '\0';
  temp_dir_fd = dir_fd;
}

void clear_pending_temp() { temp_dir_fd = -1; }

SignalsDeferred::SignalsDeferred() {
  install_signal_cleanup();
  unsigned now = deferred.load();
  for (;;) {
    // A signal is ending the run on another thread: the step must not start.
    if (now == DYING) {
      for (;;) ::pause();
    }
    if (deferred.compare_exchange_weak(now, now + ONE_DEFERRER)) return;
  }
}

SignalsDeferred::~SignalsDeferred() {
  unsigned now = deferred.load();
  unsigned next;
  do {
    const bool last = now - ONE_DEFERRER < ONE_DEFERRER;
    next = !last ? now - ONE_DEFERRER : (now & 0xff) != 0 ? DYING : 0;
  } while (!deferred.compare_exchange_weak(now, next));
  if (next == DYING) clean_up_and_die(static_cast<int>(now & 0xff));
}

}  // namespace common
