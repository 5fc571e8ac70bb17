// The runtime services table: variables, reset, ConvertPointer, the address
// switch and the firmware's own capsule entries, which the driver replaces.
#include <gtest/gtest.h>

#include "service_call.h"
#include "service_tables.h"

namespace simfw {
namespace {

constexpr Availability kAlways = Availability::Always;
// Stored little-endian, so the low byte 0x52, 'R', comes first in memory.
constexpr UINT64 kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"

// The arguments are only logged; the switch itself works from the firmware's own state and ignores
// the caller's map.
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN MapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                       EFI_MEMORY_DESCRIPTOR *Map) {
  return Serve({"SetVirtualAddressMap", kAlways, {MapSize, DescriptorSize, DescriptorVersion, Map}},
               [](Firmware &Fw) { return Fw.SwitchToVirtual(); });
}

// Args: DebugDisposition, Address, and the pointer *Address held on entry.
EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID **Address) {
  return Serve({"ConvertPointer", kAlways, {DebugDisposition, Address, Address != nullptr ? *Address : nullptr}},
               [&](Firmware &Fw) {
                 if (!Fw.state.SwitchingToVirtual) {
                   ADD_FAILURE() << "ConvertPointer outside SetVirtualAddressMap";
                   return EFI_UNSUPPORTED;
                 }
                 return Fw.conversion.Convert(DebugDisposition, Address);
               },
               {{OddOutput::NullPointer}, [&](OddOutput) {
                  if (Address != nullptr) *Address = nullptr;
                }});
}

// Args: VariableName, VendorGuid, Attributes, DataSize, *DataSize on entry, Data.
EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  return Serve({"GetVariable", kAlways, {Name, Vendor, Attributes, DataSize, DataSize ? *DataSize : 0, Data}},
               [&](Firmware &Fw) { return Fw.variables.Get(Name, Vendor, Attributes, DataSize, Data); },
               {{OddOutput::ZeroSize, OddOutput::ShortSize}, [&](OddOutput How) {
                  if (DataSize != nullptr) *DataSize = How == OddOutput::ZeroSize ? 0 : *DataSize / 2;
                }});
}

// Bytes: the data written.
EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  // CopyBytes takes the data before the work runs, so the log has the bytes even when the write is
  // refused.
  return Serve({"SetVariable", kAlways, {Name, Vendor, Attributes, DataSize, Data}, CopyBytes(Data, DataSize)},
               [&](Firmware &Fw) { return Fw.variables.Set(Name, Vendor, Attributes, DataSize, Data); });
}

// Recorded, then returns to the caller so that the test goes on.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
  ServeWithoutStatus({"ResetSystem", kAlways, {Type, Status, DataSize, Data}}, [&](Firmware &Fw) {
    // Only these three values go into resets; the Data pointer is found in the call log alone.
    Fw.resets.push_back({Type, Status, DataSize});
  });
}

}  // namespace

// Has external linkage, unlike the entries above, so that tests can compare the table's pointer
// with it and see whether the driver has replaced it.
EFI_STATUS EFIAPI DefaultUpdateCapsule(EFI_CAPSULE_HEADER **Capsules, UINTN Count, EFI_PHYSICAL_ADDRESS List) {
  return Serve({"DefaultUpdateCapsule", kAlways, {Capsules, Count, List}}, [](Firmware &) {
    ADD_FAILURE() << "the firmware's own UpdateCapsule was called";
    return EFI_UNSUPPORTED;
  });
}

EFI_STATUS EFIAPI DefaultQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **Capsules, UINTN Count, UINT64 *MaximumSize,
                                                  EFI_RESET_TYPE *ResetType) {
  return Serve({"DefaultQueryCapsuleCapabilities", kAlways, {Capsules, Count, MaximumSize, ResetType}}, [](Firmware &) {
    ADD_FAILURE() << "the firmware's own QueryCapsuleCapabilities was called";
    return EFI_UNSUPPORTED;
  });
}

void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table) {
  // Clearing first leaves null in the services not assigned below, so calling one of them faults
  // instead of running a leftover pointer.
  Table = {};
  // The CRC field stays 0 here. A CRC covers the entry pointers as well, so it can only be
  // computed once the assignments below are done.
  Table.Hdr = {kRuntimeServicesSignature, Firmware::kDefaultRevision, sizeof(Table), 0, 0};
  Table.SetVirtualAddressMap = SetVirtualAddressMap;
  Table.ConvertPointer = ConvertPointer;
  Table.GetVariable = GetVariable;
  Table.SetVariable = SetVariable;
  Table.ResetSystem = ResetSystem;
  Table.UpdateCapsule = DefaultUpdateCapsule;
  Table.QueryCapsuleCapabilities = DefaultQueryCapsuleCapabilities;
}

}  // namespace simfw
