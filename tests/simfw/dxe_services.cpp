/*
 * Simulates the DXE services table and the handling of firmware volumes. The static functions in
 * the table pass through Serve, and the volume one reaches the current firmware's DxeServices
 * object, which holds the records and the chosen status.
 */
#include "dxe_services.h"

#include "service_call.h"
#include "service_tables.h"

namespace simfw {

EFI_STATUS DxeServices::ProcessFirmwareVolume(const VOID *Header, UINTN Size, EFI_HANDLE *Handle) {
  if (Header == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Header);
  // Recorded before the status is looked at, so a refused volume is kept too, with a null handle.
  Processed.push_back({reinterpret_cast<uint64_t>(Header), std::vector<uint8_t>(Bytes, Bytes + Size), nullptr});
  // EFI_ERROR is false for warnings, so a warning status still makes a handle and is then
  // returned.
  if (EFI_ERROR(VolumeStatus)) return VolumeStatus;
  *Handle = Database.InstallOnNewHandle(kSimulatedVolumeGuid, nullptr);
  Processed.back().Handle = *Handle;
  return VolumeStatus;
}

namespace {

constexpr UINT64 kDxeServicesSignature = 0x565245535F455844ULL;  // "DXE_SERV"
constexpr UINT32 kDxeServicesRevision = 0x00010000U;

EFI_STATUS EFIAPI Dispatch() {
  return Serve({"Dispatch", Availability::BootTime, {}}, [](Firmware &) { return EFI_SUCCESS; });
}

EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID *Header, UINTN Size, EFI_HANDLE *Handle) {
  return Serve({"ProcessFirmwareVolume", Availability::BootTime, {Header, Size, Handle}},
               [&](Firmware &Fw) { return Fw.dxe.ProcessFirmwareVolume(Header, Size, Handle); },
               {{OddOutput::NullPointer}, [&](OddOutput) {
                  if (Handle != nullptr) *Handle = nullptr;
                }});
}

}  // namespace

void FillDxeServices(DXE_SERVICES &Table) {
  Table = {};
  // The CRC field starts as 0; Firmware::BuildTables seals the header once the table is filled.
  Table.Hdr = {kDxeServicesSignature, kDxeServicesRevision, sizeof(Table), 0, 0};
  Table.Dispatch = Dispatch;
  Table.ProcessFirmwareVolume = ProcessFirmwareVolume;
}

}  // namespace simfw
