// Memory helpers shared by every path. None of them uses a boot service
// except AllocatePagesAnywhere, so the copy and clear helpers work at runtime.
#pragma once
#include "efi_base.h"

// Copies Length bytes; safe for overlapping ranges. Returns Destination.
VOID *CopyMemory(VOID *Destination, const VOID *Source, UINTN Length);

// What CPUID and XGETBV report, as far as the copies' choices need it.
typedef struct {
  UINT32 MaxLeaf;           // CPUID.0:EAX
  UINT32 Vendor[3];         // CPUID.0:EBX, EDX, ECX: the vendor text in order
  UINT32 Signature;         // CPUID.1:EAX: family, model, stepping
  UINT32 Features;          // CPUID.1:ECX
  UINT32 ExtendedFeatures;  // CPUID.7.0:EBX, 0 when MaxLeaf is below 7
  UINT64 Xcr0;              // XGETBV(0), 0 when OSXSAVE is clear
} PROCESSOR_REPORT;

// The boot-time choices, made once: the vector width of boot-time copies
// (runtime ones always take 16), and whether forward copies of 2 KiB and
// more take a string instruction in both phases.
typedef struct {
  UINT8 BootVectorBytes;
  BOOLEAN ForwardStringCopies;
} COPY_CHOICES;

COPY_CHOICES ChooseCopies(const PROCESSOR_REPORT *Report);

// Fills Report from this processor: CPUID, and XGETBV where OSXSAVE is set.
// Boot time only.
VOID ReadProcessor(PROCESSOR_REPORT *Report);

// At boot time, once: asks the processor whether forward string copies pay.
// The first boot-time CopyMemory calls it (the entry's first copies, in
// practice); runtime copies before any such call take the loops.
VOID ChooseCopiesAtBootTime(VOID);

// Clears Length bytes. Returns Buffer.
VOID *ZeroMemory(VOID *Buffer, UINTN Length);

// Pages of MemoryType anywhere in memory, or null (also for Pages 0).
VOID *AllocatePagesAnywhere(EFI_MEMORY_TYPE MemoryType, UINTN Pages);

// Reads a 64-bit value at any byte address.
static inline UINT64 ReadUnaligned64(const VOID *Address) {
  UINT64 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}

// GUIDs are equal when all 16 bytes are; compared as two 64-bit halves.
static inline BOOLEAN GuidsEqual(const VOID *First, const VOID *Second) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  return ReadUnaligned64(A) == ReadUnaligned64(B) && ReadUnaligned64(A + 8) == ReadUnaligned64(B + 8);
}
