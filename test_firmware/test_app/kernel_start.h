// Starts Debian's kernel from the test application's volume (\vmlinuz, its
// EFI stub) as the runtime client of the two runtime drivers.
#pragma once
#include "tf_uefi.h"

// Loads the kernel with CommandLine (UCS-2; it must outlive the call), then
// writes NextPhase and, last before StartImage, replaces the memory
// attributes table with one that describes the capsule driver and the
// platform service. Reports RESULT Check lines; returns only when the
// kernel could not start or came back (the phase is then cleared).
VOID StartKernel(const char *Check, const CHAR16 *CommandLine, UINT32 NextPhase);
