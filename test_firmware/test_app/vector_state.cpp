// AVX is usable when the processor has it (CPUID.1:ECX bit 28), the system
// software enabled XSAVE (bit 27, CR4.OSXSAVE) and XCR0 holds the SSE and
// AVX state (bits 1 and 2). The runner compares the answers with the CPU
// model QEMU was given, so each model's run shows which copy path the
// driver takes in the firmware.
#include "test_app/vector_state.h"

#include "common/fw_cfg.h"
#include "driver_globals.h"
#include "test_app/driver_image.h"
#include "test_app/test_context.h"

#define CPUID_XSAVE (1U << 26)
#define CPUID_OSXSAVE (1U << 27)
#define CPUID_AVX (1U << 28)
#define XCR0_SSE_AND_AVX 6U
#define XCR0_X87_SSE_AVX 7U
#define CR4_OSXSAVE (1ULL << 18)

static UINT32 CpuidFeatures(VOID) {
  UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
  __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  return Ecx;
}

// Debian's OVMF leaves XSAVE off, so without this the driver would find AVX
// disabled on every model.
BOOLEAN EnableAvxWhereSupported(VOID) {
  if ((CpuidFeatures() & (CPUID_XSAVE | CPUID_AVX)) != (CPUID_XSAVE | CPUID_AVX)) {
    return FALSE;
  }
  UINT64 Cr4;
  __asm__ volatile("mov %%cr4, %0" : "=r"(Cr4));
  __asm__ volatile("mov %0, %%cr4" : : "r"(Cr4 | CR4_OSXSAVE));
  __asm__ volatile("xsetbv" : : "a"(XCR0_X87_SSE_AVX), "d"(0), "c"(0));
  return TRUE;
}

VOID LogVectorState(VOID) {
  UINT32 Ecx = CpuidFeatures();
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

// Found on the first call, at boot time; later calls (the reset
// notification's) only read through it.
static const DRIVER_GLOBALS *DriverState;

static const DRIVER_GLOBALS *FindDriverState(VOID) {
  if (DriverState == nullptr) {
    Line How;
    LOADED_IMAGE_ENTRY Driver = FindCapsuleDriver(How);
    UINT64 Offset = ReadFwCfgHex("opt/capsule-test/globals-rva");
    if (Driver.Handle != nullptr && Offset != 0) {
      DriverState = (const DRIVER_GLOBALS *)((UINT8 *)Driver.Image->ImageBase + Offset);
    }
  }
  return DriverState;
}

static VOID LogDriverChoice(const char *What, const DRIVER_GLOBALS *Globals, UINT8 Value, const char *When) {
  Line Text;
  Text.Text("OBSERVED ").Text(What).Text(" ");
  if (Globals == nullptr) {
    Text.Text("unknown");
  } else {
    Text.Dec(Value);
  }
  Log(Text.Text(" ").Text(When));
}

VOID LogDriverVectorBytes(const char *When) {
  const DRIVER_GLOBALS *Globals = FindDriverState();
  LogDriverChoice("driver-boot-vector-bytes", Globals, Globals ? Globals->BootVectorBytes : 0, When);
  LogDriverChoice("driver-forward-string-copies", Globals, Globals ? Globals->ForwardStringCopies : 0, When);
}
