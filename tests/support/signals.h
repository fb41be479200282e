// The signals of the tests that end a run: every catchable signal whose
// default action ends a process, as the system lists them (signal(7)), and
// a child process's signals set as a shell starts a program.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <vector>

namespace orv_test {

// Real-time signal 32, which the C library keeps for itself (SIGRTMIN is
// above it): the library neither blocks it nor takes it.
constexpr int kLibrarySignal = 32;

// Every signal whose default action ends a process (Term or Core) and that
// a process may take, but SIGXFSZ (which qum ignores) and the faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, fault_signals): a few of the real-time
// signals stand for them all.
inline std::vector<int> ending_signals() {
  return {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT,   SIGUSR1,       SIGUSR2,  SIGALRM, SIGXCPU, SIGVTALRM,
          SIGPROF, SIGPWR,  SIGIO,   SIGSTKFLT, SIGRTMIN,      SIGRTMIN + 7, SIGRTMAX, SIGABRT, SIGSYS,
          SIGTRAP, kLibrarySignal};
}

// The faults, as another process sends them (kill -SEGV): ended as the
// others, where the run takes them (not those the sanitizers keep to report
// a fault of their own: built with them, a program that starts takes only
// SIGILL of these).
inline std::vector<int> fault_signals(bool as_started = true) {
#if defined(__SANITIZE_ADDRESS__)
  if (as_started) return {SIGILL};
#endif
  (void)as_started;
  return {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
}

// In a child process before it runs qum: no signal blocked, each ending
// signal (and SIGPIPE) taken by default, and no core file of those whose
// default leaves one.
inline void signals_as_a_shell_leaves_them() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : ending_signals()) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

}  // namespace orv_test
