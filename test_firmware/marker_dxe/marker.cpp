// A DXE driver carried in the immediate capsule's firmware volume: it
// installs the marker protocol when the dispatcher starts it.
#include "efi_tables.h"
#include "tf_guids.h"

static UINT64 MarkerInterface = 0x4B52414D;  // "MARK"

extern "C" EFI_STATUS EFIAPI MarkerEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &MARKER_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                             &MarkerInterface);
}
