// A hardware data breakpoint on one 4-byte field, for the calling thread: it
// counts the instructions that touch the field and, right after the Nth of
// them, rewrites it, as another processor or a device could between a
// driver's check of the field and its use. No threads, no timing: the
// rewrite lands exactly after that access. One watch at a time.
#pragma once
#include <csignal>
#include <cstdint>

namespace simfw {

class FieldWatch {
 public:
  // Field must be 4-byte aligned. RewriteAfter 0 only counts.
  explicit FieldWatch(void *Field, unsigned RewriteAfter = 0, uint32_t NewValue = 0);
  ~FieldWatch();
  FieldWatch(const FieldWatch &) = delete;
  FieldWatch &operator=(const FieldWatch &) = delete;

  // FALSE when the kernel refused the breakpoint; Error() tells why.
  bool Armed() const { return Fd >= 0; }
  int Error() const { return OpenError; }
  // Accesses so far; the rewrite itself is not one of them.
  unsigned Accesses() const { return Count; }

 private:
  static void OnTrap(int Signal, siginfo_t *Info, void *Context);

  volatile uint32_t *Field;
  unsigned RewriteAfter;
  uint32_t NewValue;
  int Fd = -1;
  int OpenError = 0;
  volatile unsigned Count = 0;
  struct sigaction Previous = {};
};

}  // namespace simfw
