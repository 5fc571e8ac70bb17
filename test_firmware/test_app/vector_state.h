// The vector state of the processor and of the driver's copies. The
// platform here enables AVX where the processor has it, as firmware may, so
// that on "-cpu max" the driver's boot-time copies can take 256-bit
// registers; each boot logs what the processor offers and what the driver
// chose.
#pragma once
#include "efi_base.h"

// Where CPUID reports XSAVE and AVX: sets CR4.OSXSAVE and puts the x87, SSE
// and AVX state in XCR0. FALSE when the processor lacks either.
BOOLEAN EnableAvxWhereSupported(VOID);

// "OBSERVED vector-state avx <0|1> osxsave <0|1> xcr0 <hex> wide <yes|no>".
VOID LogVectorState(VOID);

// "OBSERVED driver-boot-vector-bytes <0|16|32> <When>": the width the
// driver's boot-time copies took (0: none has asked yet), then
// "OBSERVED driver-forward-string-copies <0|1> <When>": whether its forward
// copies from 2 KiB up take rep movsb (chosen with the width), read from its
// globals at the offset the runner found in its linker map
// (opt/capsule-test/globals-rva). The first call must be at boot time; the
// later ones call no service.
VOID LogDriverVectorBytes(const char *When);
