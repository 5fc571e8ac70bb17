/*
 * Counts accesses to one field with a perf hardware breakpoint that raises SIGTRAP in the
 * accessing thread, and rewrites the field when the count reaches the chosen value. The handler
 * has no object argument, so it finds the watch through a file-wide pointer. Handler and pointer
 * are therefore set before the breakpoint opens, and the breakpoint is closed before either is
 * undone.
 */
#include "field_watch.h"

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace simfw {
namespace {

constexpr int kTrapPerf = 6;  // si_code of a perf event's SIGTRAP
FieldWatch *Active = nullptr;

}  // namespace

FieldWatch::FieldWatch(void *Watched, unsigned RewriteAfter, uint32_t NewValue)
    : Field(static_cast<volatile uint32_t *>(Watched)), RewriteAfter(RewriteAfter), NewValue(NewValue) {
  if (Active != nullptr) abort();
  struct sigaction Action = {};
  Action.sa_sigaction = OnTrap;
  Action.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &Action, &Previous);
  Active = this;

  perf_event_attr Attr = {};
  Attr.type = PERF_TYPE_BREAKPOINT;
  Attr.size = sizeof(Attr);
  Attr.bp_type = HW_BREAKPOINT_RW;
  Attr.bp_addr = reinterpret_cast<uint64_t>(Watched);
  Attr.bp_len = HW_BREAKPOINT_LEN_4;
  // A period of 1 makes each access overflow the counter, so none goes by without a trap.
  Attr.sample_period = 1;
  // The kernel takes sigtrap only with remove_on_exec.
  Attr.sigtrap = 1;
  Attr.remove_on_exec = 1;
  Attr.exclude_kernel = 1;
  Attr.exclude_hv = 1;
  // Pid 0 with cpu -1 follows the calling thread on whichever processor it runs.
  Fd = static_cast<int>(syscall(SYS_perf_event_open, &Attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (Fd < 0) OpenError = errno;
}

FieldWatch::~FieldWatch() {
  if (Fd >= 0) close(Fd);
  sigaction(SIGTRAP, &Previous, nullptr);
  Active = nullptr;
}

void FieldWatch::OnTrap(int, siginfo_t *Info, void *) {
  if (Info->si_code != kTrapPerf || Active == nullptr) return;
  FieldWatch &Watch = *Active;
  Watch.Count = Watch.Count + 1;
  // Equality makes the rewrite happen once: with RewriteAfter 2, traps 1 and 3 return here.
  if (Watch.Count != Watch.RewriteAfter) return;
  // Disabled while writing, so that the rewrite is not counted.
  ioctl(Watch.Fd, PERF_EVENT_IOC_DISABLE, 0);
  *Watch.Field = Watch.NewValue;
  ioctl(Watch.Fd, PERF_EVENT_IOC_ENABLE, 0);
}

}  // namespace simfw
