// The scenarios of the test application. Each reports RESULT lines; those
// that span resets keep their phase in TEST_STATE_VARIABLE.
#pragma once
#include "efi_base.h"

// One boot, no driver yet: writes the Driver#### load options.
VOID RunInstall(VOID);

// One boot, no reset: the checks that share a boot.
VOID RunLoad(VOID);
VOID RunFlagRules(VOID);
VOID RunCapabilityQueries(VOID);
VOID RunImmediate(VOID);
VOID ProbeVolumeAddressReuse(VOID);
VOID RunLongMode(VOID);
VOID ProbeLockBox(VOID);
VOID RunDiagnostics(VOID);

// Across resets.
VOID RunPersist(VOID);
VOID RunFallback(VOID);
VOID RunAtRuntime(VOID);
// Volume setup: the driver's volume with an unmet dependency expression.
VOID RunUndispatched(VOID);
// Debian's kernel as the runtime client, and a second kernel started from it
// by kexec; see scenario_linux.cpp.
VOID RunLinux(VOID);
VOID RunLinuxKexec(VOID);
// One boot with Secure Boot on: the signed driver loads, altered copies do not.
VOID RunSecureBoot(VOID);
// fwupd delivering a firmware update through the driver; see scenario_fwupd.cpp.
VOID RunFwupd(VOID);
