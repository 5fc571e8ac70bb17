// What the host's processor and OS allow, found independently of the driver.
#pragma once
#include <cpuid.h>

// AVX present, OSXSAVE set and XCR0 holding the SSE and AVX state.
inline bool HostHasAvx() {
  unsigned Eax, Ebx, Ecx, Edx;
  if (!__get_cpuid(1, &Eax, &Ebx, &Ecx, &Edx) || (Ecx & (3U << 27)) != (3U << 27)) {
    return false;
  }
  unsigned Low, High;
  __asm__("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
  return (Low & 6U) == 6U;
}
