/*
 * Turns a memory fault into a return value by jumping from the signal handler back into FaultIn.
 */
#include "fault_catcher.h"

#include <setjmp.h>
#include <signal.h>

namespace simfw {

static sigjmp_buf *Landing = nullptr;
static volatile uint64_t FaultAddress = 0;

static void OnFault(int, siginfo_t *Info, void *) {
  FaultAddress = reinterpret_cast<uint64_t>(Info->si_addr);
  siglongjmp(*Landing, 1);
}

std::optional<uint64_t> FaultIn(const std::function<void()> &Code) {
  struct sigaction Catch = {};
  Catch.sa_sigaction = OnFault;
  Catch.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&Catch.sa_mask);
  struct sigaction OldSegv = {};
  struct sigaction OldBus = {};
  sigaction(SIGSEGV, &Catch, &OldSegv);
  sigaction(SIGBUS, &Catch, &OldBus);
  sigjmp_buf Here;
  // Restored below, so calls can nest: once an inner FaultIn returns, faults land in the outer one
  // again.
  sigjmp_buf *Outer = Landing;
  Landing = &Here;
  std::optional<uint64_t> Fault;
  // The 1 saves the signal mask, which siglongjmp then restores along with the stack position.
  if (sigsetjmp(Here, 1) == 0) {
    Code();
  } else {
    Fault = FaultAddress;
  }
  Landing = Outer;
  sigaction(SIGSEGV, &OldSegv, nullptr);
  sigaction(SIGBUS, &OldBus, nullptr);
  return Fault;
}

}  // namespace simfw
