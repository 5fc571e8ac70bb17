// The DXE services the driver uses: ProcessFirmwareVolume and Dispatch.
#pragma once
#include <vector>

#include "pi_dxe.h"
#include "protocols.h"

namespace simfw {

struct FirmwareVolume {
  uint64_t Address;
  std::vector<uint8_t> Bytes;  // copied when ProcessFirmwareVolume ran
  EFI_HANDLE Handle;           // null when it was refused
};

// The protocol a processed volume's handle carries (the fixture's own GUID).
inline constexpr EFI_GUID kSimulatedVolumeGuid = {
    0x3B6F1C52, 0x8E04, 0x4A7D, {0x9C, 0x21, 0x5D, 0x77, 0xE0, 0x4F, 0x1A, 0x86}};

class DxeServices {
 public:
  explicit DxeServices(Protocols &Database) : Database(Database) {}

  EFI_STATUS ProcessFirmwareVolume(const VOID *Header, UINTN Size, EFI_HANDLE *Handle);
  // What ProcessFirmwareVolume answers (default EFI_SUCCESS). It keeps its
  // copy either way; only success makes a handle.
  void SetProcessFirmwareVolumeStatus(EFI_STATUS Status) { VolumeStatus = Status; }
  const std::vector<FirmwareVolume> &Volumes() const { return Processed; }

 private:
  Protocols &Database;
  EFI_STATUS VolumeStatus = EFI_SUCCESS;
  std::vector<FirmwareVolume> Processed;
};

}  // namespace simfw
