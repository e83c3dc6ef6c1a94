/*
 * Turns stop signals into something a thread can poll for. The calling thread waits on two
 * descriptors, a signalfd for a signal and an eventfd that the worker writes once its work has
 * returned, and whichever is ready first decides between ending the process and joining the
 * worker. When the descriptors or the thread cannot be had, the work runs on the calling thread
 * and pending signals are looked at afterwards.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "support/unique_fd.h"

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void end_by(int number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(number, &default_action, nullptr);
  // The default action is in place before the signal is unblocked, since unblocking may deliver
  // one already pending. Without the unblocking, raise() would only leave it pending. The exit
  // below gives 130 for SIGINT (128 + 2).
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // only if the default action did not end the process
}

// A descriptor never one of the standard three: a tool started with
// standard output closed must still find it closed.
int above_standard(int fd) {
  // A failed call's -1 passes through for the caller to test.
  if (fd == -1 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void end_by_pending_stop_signal() {
  const sigset_t stops = stop_signal_set();
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, number) == 1) {
      // sigwait may take another pending signal of the set than `number`, so the process ends by
      // the one actually taken. With one already pending it does not block.
      int taken = 0;
      if (::sigwait(&stops, &taken) == 0) end_by(taken);
    }
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t stops = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void run_ended_by_stop_signals(const std::function<void()>& work) {
  block_stop_signals();
  const sigset_t stops = stop_signal_set();
  const orv::detail::unique_fd arrived(above_standard(::signalfd(-1, &stops, SFD_CLOEXEC)));
  const orv::detail::unique_fd finished(above_standard(::eventfd(0, EFD_CLOEXEC)));
  std::thread worker;
  if (arrived.get() != -1 && finished.get() != -1) {
    try {
      worker = std::thread([&work, &finished] {
        work();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(finished.get(), &one, sizeof one);
      });
    } catch (const std::system_error&) {
      // No thread: the work runs here below.
    }
  }
  if (!worker.joinable()) {
    work();
    end_by_pending_stop_signal();
    return;
  }
  for (;;) {
    pollfd wake[2] = {{arrived.get(), POLLIN, 0}, {finished.get(), POLLIN, 0}};
    if (::poll(wake, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait for a signal: the work is waited for alone
    }
    // Looked at before the worker's descriptor: when both are ready in one poll, the signal wins.
    if ((wake[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(arrived.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        end_by(static_cast<int>(info.ssi_signo));
      }
    }
    if ((wake[1].revents & POLLIN) != 0) break;
  }
  // The worker uses `work` and `finished` by reference, so it must end before this frame does. The
  // join also makes what the work wrote, such as a tool's status, visible to the caller.
  worker.join();
}

int main_ended_by_stop_signals(int (*tool)(int, char**), int argc, char* argv[]) {
  block_stop_signals();
  int status = 0;
  run_ended_by_stop_signals([&] { status = tool(argc, argv); });
  return status;
}
