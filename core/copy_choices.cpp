// The processor choice behind the copies: CPUID and XGETBV read once, by the
// entry, and turned into plain values in DriverGlobals. At runtime the OS
// calls in whatever processor state it keeps, which may change between calls
// (a kexec'd kernel, one booted without XSAVE), and the calling convention
// promises it only x87 and SSE: runtime copies never use AVX or ask CPUID.
// So the choice is made once, at boot time, and kept, also since CPUID traps
// to the hypervisor in virtual machines: whether string copies pay comes from
// the processor's identity, which the OS cannot change, so it holds at
// runtime too; the width of boot-time copies from the firmware's AVX state at
// the entry.
#include "core/copy_choices.h"

#include "driver_globals.h"

#define WIDE_VECTOR_BYTES 32U
#define NARROW_VECTOR_BYTES 16U

#define CPUID_AVX (1U << 28)
#define CPUID_OSXSAVE (1U << 27)
#define CPUID_ERMS (1U << 9)
#define XCR0_SSE_AND_AVX 6U
#define FAMILY_1A 0x1AU

// The vendor text "AuthenticAMD" as CPUID.0 returns it in EBX, EDX, ECX.
static const UINT32 AmdVendor[3] = {0x68747541U, 0x69746E65U, 0x444D4163U};

// The display family: the base family, plus the extended family when the
// base is 0xF.
static UINT32 ProcessorFamily(UINT32 Signature) {
  const UINT32 Family = (Signature >> 8) & 0xFU;
  return Family == 0xFU ? Family + ((Signature >> 20) & 0xFFU) : Family;
}

// AVX may be used when the processor has it, the system software enabled
// XSAVE and XCR0 holds both the SSE and the AVX state.
//
// String copies: on family 0x1A (and later) of that vendor with ERMS,
// rep movsb beats both vector loops on the persistent route's capsule copies
// of 2 to 8 KiB, whose destinations lie 64 to a few hundred bytes above the
// sources modulo 4 KiB, where the loops slow down most, and on 0x41000 bytes;
// the 32-byte loop stays ahead only on a lone 4 KiB copy hot in L1.
// Elsewhere the loops stay:
// on the processor the loops were chosen on (family 0x19, ERMS and FSRM too)
// the route took 1.12 times one memmove with the 16-byte loop against 1.35
// with rep movsb.
//
// Aligned loads in large backward copies: measured on family 0x1A of that
// vendor only; elsewhere the stores stay aligned, as measured before.
COPY_CHOICES ChooseCopies(const PROCESSOR_REPORT *Report) {
  COPY_CHOICES Choices;
  const BOOLEAN Avx = (Report->Features & (CPUID_AVX | CPUID_OSXSAVE)) == (CPUID_AVX | CPUID_OSXSAVE) &&
                      (Report->Xcr0 & XCR0_SSE_AND_AVX) == XCR0_SSE_AND_AVX;
  const BOOLEAN Amd = Report->Vendor[0] == AmdVendor[0] && Report->Vendor[1] == AmdVendor[1] &&
                      Report->Vendor[2] == AmdVendor[2];
  Choices.BootVectorBytes = Avx ? WIDE_VECTOR_BYTES : NARROW_VECTOR_BYTES;
  const BOOLEAN Family1A = Amd && ProcessorFamily(Report->Signature) >= FAMILY_1A;
  Choices.ForwardStringCopies = Family1A && Report->MaxLeaf >= 7 && (Report->ExtendedFeatures & CPUID_ERMS) != 0;
  Choices.AlignBackwardLoads = Family1A;
  return Choices;
}

// Subleaf 0. The outputs may name the same variable.
static VOID Cpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // NOLINTNEXTLINE(misc-const-correctness): the asm writes all four (clang-tidy 19 misses asm outputs)
  UINT32 A = Leaf, B, C = 0, D;
  __asm__ volatile("cpuid" : "+a"(A), "=b"(B), "+c"(C), "=d"(D));
  *Eax = A;
  *Ebx = B;
  *Ecx = C;
  *Edx = D;
}

// XGETBV faults unless OSXSAVE is set.
VOID ReadProcessor(PROCESSOR_REPORT *Report) {
  UINT32 Unused, Low, High;
  Cpuid(0, &Report->MaxLeaf, &Report->Vendor[0], &Report->Vendor[2], &Report->Vendor[1]);
  Cpuid(1, &Report->Signature, &Unused, &Report->Features, &Unused);
  Report->ExtendedFeatures = 0;
  if (Report->MaxLeaf >= 7) {
    Cpuid(7, &Unused, &Report->ExtendedFeatures, &Unused, &Unused);
  }
  Report->Xcr0 = 0;
  if ((Report->Features & CPUID_OSXSAVE) == CPUID_OSXSAVE) {
    __asm__ volatile("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
    Report->Xcr0 = ((UINT64)High << 32) | Low;
  }
}

VOID ChooseCopiesAtEntry(VOID) {
  PROCESSOR_REPORT Report;
  ReadProcessor(&Report);
  const COPY_CHOICES Choices = ChooseCopies(&Report);
  DriverGlobals.BootVectorBytes = Choices.BootVectorBytes;
  DriverGlobals.ForwardStringCopies = Choices.ForwardStringCopies;
  DriverGlobals.AlignBackwardLoads = Choices.AlignBackwardLoads;
}
