// Logs "RESET type <n>", and the width the driver's copies took, when
// anyone calls ResetSystem at boot time, through the firmware's reset
// notification protocol.
#pragma once
#include "efi_base.h"

// FALSE when the firmware has no reset notification protocol.
BOOLEAN WatchResets(VOID);
