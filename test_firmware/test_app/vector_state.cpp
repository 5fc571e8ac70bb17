// AVX is usable when the processor has it (CPUID.1:ECX bit 28), the system
// software enabled XSAVE (bit 27, CR4.OSXSAVE) and XCR0 holds the SSE and
// AVX state (bits 1 and 2). The runner compares the answer with the CPU
// model QEMU was given, so each model's run shows which copy path the
// driver takes in the firmware.
#include "test_app/vector_state.h"

#include "test_app/test_context.h"

#define CPUID_OSXSAVE (1U << 27)
#define CPUID_AVX (1U << 28)
#define XCR0_SSE_AND_AVX 6U

VOID LogVectorState(VOID) {
  UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
  __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  UINT64 Xcr0 = 0;
  if ((Ecx & CPUID_OSXSAVE) != 0) {
    UINT32 Low, High;
    __asm__ volatile("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
    Xcr0 = ((UINT64)High << 32) | Low;
  }
  BOOLEAN Wide = (Ecx & CPUID_AVX) != 0 && (Xcr0 & XCR0_SSE_AND_AVX) == XCR0_SSE_AND_AVX;
  Log(Line()
          .Text("OBSERVED vector-state avx ")
          .Dec((Ecx & CPUID_AVX) != 0)
          .Text(" osxsave ")
          .Dec((Ecx & CPUID_OSXSAVE) != 0)
          .Text(" xcr0 ")
          .Hex(Xcr0)
          .Text(" wide ")
          .Text(Wide ? "yes" : "no"));
}
