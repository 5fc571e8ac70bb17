// The processor choice behind the copies, made once by the entry with
// ChooseCopiesAtEntry, before anything copies: no copy asks whether it has
// been made, nor asks the processor anything. Until it is made (the host
// library's tests and fuzzers call services without the entry) the zero
// globals choose what any x86-64 processor runs well enough: 16-byte loops
// with aligned stores, and string copies from 1 MiB up only.
#pragma once
#include "efi_base.h"

// What CPUID and XGETBV report, as far as the copies' choices need it.
typedef struct {
  UINT32 MaxLeaf;           // CPUID.0:EAX
  UINT32 Vendor[3];         // CPUID.0:EBX, EDX, ECX: the vendor text in order
  UINT32 Signature;         // CPUID.1:EAX: family, model, stepping
  UINT32 Features;          // CPUID.1:ECX
  UINT32 ExtendedFeatures;  // CPUID.7.0:EBX, 0 when MaxLeaf is below 7
  UINT64 Xcr0;              // XGETBV(0), 0 when OSXSAVE is clear
} PROCESSOR_REPORT;

// The choices: the vector width of boot-time copies (runtime ones always
// take 16), whether forward copies of 2 KiB and more take a string
// instruction in both phases, and whether backward copies of 64 KiB and more
// align their loads rather than their stores, in both phases.
typedef struct {
  UINT8 BootVectorBytes;
  BOOLEAN ForwardStringCopies;
  BOOLEAN AlignBackwardLoads;
} COPY_CHOICES;

COPY_CHOICES ChooseCopies(const PROCESSOR_REPORT *Report);

// Fills Report from this processor: CPUID, and XGETBV where OSXSAVE is set.
// Boot time only.
VOID ReadProcessor(PROCESSOR_REPORT *Report);

// Reads this processor and keeps ChooseCopies' answer in DriverGlobals
// (plain values, which need no conversion at SetVirtualAddressMap). The
// entry calls it first, at boot time.
VOID ChooseCopiesAtEntry(VOID);
