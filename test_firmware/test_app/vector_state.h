// Logs whether 256-bit AVX registers are usable in the firmware right now,
// by the rule the driver's copies choose their width by.
#pragma once
#include "efi_base.h"

// "OBSERVED vector-state avx <0|1> osxsave <0|1> xcr0 <hex> wide <yes|no>".
VOID LogVectorState(VOID);
