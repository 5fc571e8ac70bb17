#include "instruction_trace.h"

#include <link.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace {

struct CodeRange {
  uintptr_t Start = 0;
  uintptr_t End = 0;
};

// The first object dl_iterate_phdr reports is the executable itself.
int FindExecutableCode(dl_phdr_info *Info, size_t, void *Data) {
  CodeRange *Range = static_cast<CodeRange *>(Data);
  for (int Index = 0; Index < Info->dlpi_phnum; Index++) {
    const ElfW(Phdr) &Header = Info->dlpi_phdr[Index];
    if (Header.p_type == PT_LOAD && (Header.p_flags & PF_X) != 0) {
      Range->Start = Info->dlpi_addr + Header.p_vaddr;
      Range->End = Range->Start + Header.p_memsz;
    }
  }
  return 1;
}

CodeRange ExecutableCode() {
  CodeRange Range;
  dl_iterate_phdr(FindExecutableCode, &Range);
  if (Range.Start == Range.End) {
    abort();
  }
  return Range;
}

bool IsLegacyPrefix(uint8_t Byte) {
  static const uint8_t kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
  return std::find(std::begin(kPrefixes), std::end(kPrefixes), Byte) != std::end(kPrefixes);
}

CodeRange Executable;
InstructionCounts Counts;

// In 64-bit mode 0xC4 and 0xC5 after the legacy prefixes always start a VEX
// prefix and 0x62 an EVEX prefix.
void CountInstruction(const uint8_t *Code) {
  uintptr_t Address = reinterpret_cast<uintptr_t>(Code);
  if (Address < Executable.Start || Address >= Executable.End) {
    Counts.Elsewhere++;
    return;
  }
  Counts.Stepped++;
  while (IsLegacyPrefix(*Code)) {
    Code++;
  }
  if (Code[0] == 0xC4 || Code[0] == 0xC5 || Code[0] == 0x62) {
    Counts.Vex++;
  }
  bool Cpuid = Code[0] == 0x0F && Code[1] == 0xA2;
  bool Xgetbv = Code[0] == 0x0F && Code[1] == 0x01 && Code[2] == 0xD0;
  if (Cpuid || Xgetbv) {
    Counts.StateQueries++;
  }
}

// The kernel clears the trap flag for the handler and restores it on return,
// so the handler itself is not stepped. Each trap reports the instruction
// about to run.
void OnTrap(int, siginfo_t *, void *Context) {
  const ucontext_t *Machine = static_cast<const ucontext_t *>(Context);
  CountInstruction(reinterpret_cast<const uint8_t *>(Machine->uc_mcontext.gregs[REG_RIP]));
}

// Not inlined: the flag must be set and cleared around the call alone, in a
// function that makes a call and so keeps nothing below the stack pointer.
__attribute__((noinline)) void StepThrough(const std::function<void()> &Body) {
  __asm__ volatile("pushfq; orq $0x100, (%%rsp); popfq" ::: "memory", "cc");
  Body();
  __asm__ volatile("pushfq; andq $~0x100, (%%rsp); popfq" ::: "memory", "cc");
}

}  // namespace

InstructionCounts TraceInstructions(const std::function<void()> &Body) {
  Executable = ExecutableCode();
  Counts = InstructionCounts();
  struct sigaction Action = {};
  struct sigaction Previous = {};
  Action.sa_sigaction = OnTrap;
  Action.sa_flags = SA_SIGINFO;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGTRAP, &Action, &Previous);
  StepThrough(Body);
  sigaction(SIGTRAP, &Previous, nullptr);
  return Counts;
}
