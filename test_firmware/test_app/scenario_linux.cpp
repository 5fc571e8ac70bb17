// "linux": a real operating system as the runtime client. Phase 1 first
// shows that the capsule entries of the runtime services table are the
// driver's own (the "load" check), then loads Debian's kernel (\vmlinuz,
// its EFI stub) with a command line naming the initramfs, replaces the
// memory attributes table with one that describes the two runtime drivers
// the boot manager loaded late, and starts the kernel. The guest's test
// program (test_firmware/linux/) reports on the debug console itself (on
// the serial console only when the kernel is locked down), sends a
// persistent capsule through the kernel's capsule loader and reboots; the
// kernel resets through the firmware. Phase 2 checks that the capsule came
// back as a group table, byte for byte.
// "linux-kexec": the same kernel with another initramfs; after its capsule
// it starts a second kernel with kexec, which sends another capsule and
// reboots. Phase 2 wants the second kernel's capsule.
#include "test_app/kernel_start.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

// What the guest's program sends and the driver keeps (capsule_guest.c).
#define LINUX_CAPSULE_FLAGS (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)
#define LINUX_CAPSULE_BODY 12000U
#define LINUX_CAPSULE_SEED 0x3D
// What the second kernel of "linux-kexec" sends instead.
#define SECOND_KERNEL_CAPSULE_BODY 6000U
#define SECOND_KERNEL_CAPSULE_SEED 0x5A

// efi=debug: the kernel lists the memory attributes table entries it applies.
static const CHAR16 LinuxCommandLine[] = u"initrd=\\initrd.img console=ttyS0 panic=-1 efi=debug";
static const CHAR16 KexecCommandLine[] = u"initrd=\\initrd-kexec.img console=ttyS0 panic=-1 efi=debug";

// Phase 1 starts the kernel; phase 2 wants the capsule of BodySize bytes
// from Seed back, alone under its GUID.
static VOID RunKernelThenCheck(const CHAR16 *CommandLine, UINT32 BodySize, UINT8 Seed) {
  EFI_CAPSULE_HEADER *Kept = BuildCapsule(&LINUX_CAPSULE_GUID, LINUX_CAPSULE_FLAGS, 28, BodySize, Seed);
  if (Kept == nullptr) {
    Report("linux", FALSE, Line().Text("out of memory"));
    return;
  }
  UINT32 Phase = ReadPhase();
  if (Phase == 1) {
    // The kernels call what the table holds now: the driver's entries.
    RunLoad();
    StartKernel("linux", CommandLine, 2);
    return;
  }
  ClearPhase();
  Line Detail;
  Detail.Text("after the guest's reboot:");
  Report("linux", Phase == 2 && GroupTableHolds(&LINUX_CAPSULE_GUID, &Kept, 1, Detail), Detail);
}

VOID RunLinux(VOID) { RunKernelThenCheck(LinuxCommandLine, LINUX_CAPSULE_BODY, LINUX_CAPSULE_SEED); }

VOID RunLinuxKexec(VOID) {
  RunKernelThenCheck(KexecCommandLine, SECOND_KERNEL_CAPSULE_BODY, SECOND_KERNEL_CAPSULE_SEED);
}
