// A capsule update protocol provider for the real-firmware tests: two
// instances, each on its own handle. Their answers come from
// UPDATE_CONFIG_VARIABLE; every call they receive, and the HandleProtocol
// lookups of their handles, are appended to UPDATE_LOG_VARIABLE. Capsules
// they accept go to the test device, when it is loaded.
#include "common/bytes.h"
#include "common/crc32.h"
#include "guids.h"
#include "tf_guids.h"
#include "tf_test_device.h"
#include "tf_uefi.h"
#include "tf_update_provider.h"
#include "tf_variables.h"

static EFI_RUNTIME_SERVICES *RuntimeServices;
static EFI_BOOT_SERVICES *BootServices;
// The firmware's own HandleProtocol, to which RecordingHandleProtocol forwards each lookup.
static EFI_HANDLE_PROTOCOL FirmwareHandleProtocol;
// Handles[i] belongs to Instances[i]. Both are static because the firmware keeps using the
// installed interfaces after the entry point returns.
static EFI_HANDLE Handles[UPDATE_PROVIDER_INSTANCES];
static UPDATE_PROVIDER_INSTANCE Instances[UPDATE_PROVIDER_INSTANCES];

// Maps an interface pointer back to its 1-based instance number by address, so the second instance
// gives 2. An unknown pointer gives 0, for which Answers falls back to its defaults.
static UINT32 InstanceNumber(const CAPSULE_UPDATE_PROTOCOL *This) {
  for (UINT32 Index = 0; Index < UPDATE_PROVIDER_INSTANCES; Index++) {
    if (This == &Instances[Index].Protocol) {
      return Index + 1;
    }
  }
  return 0;
}

// Reads the configuration variable afresh on every call, so a changed variable counts from the
// next call on. A failed read or a record of another size gives the all-success defaults.
static UPDATE_INSTANCE_ANSWERS Answers(UINT32 Number) {
  UPDATE_INSTANCE_ANSWERS Default = {EFI_SUCCESS, EFI_SUCCESS, UPDATE_PROVIDER_DEFAULT_QUERY_SIZE, EFI_SUCCESS};
  UPDATE_PROVIDER_CONFIG Config;
  UINTN Size = sizeof(Config);
  UINT32 Attributes = 0;
  if (Number == 0 ||
      EFI_ERROR(
          RuntimeServices->GetVariable(UPDATE_CONFIG_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size, &Config)) ||
      Size != sizeof(Config)) {
    return Default;
  }
  return Config.Instances[Number - 1];
}

// Appends one call by reading the whole log variable, adding to it and writing it back, so the log
// carries over from one boot to the next. A log that is absent or of another size is started again
// from zero.
static VOID Record(UINT32 Call, UINT32 Instance, UINT64 Argument, UINT32 Digest) {
  UPDATE_PROVIDER_LOG Log;
  UINTN Size = sizeof(Log);
  UINT32 Attributes = 0;
  if (EFI_ERROR(RuntimeServices->GetVariable(UPDATE_LOG_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size, &Log)) ||
      Size != sizeof(Log)) {
    ZeroBytes(&Log, sizeof(Log));
  }
  if (Log.Count < UPDATE_LOG_CAPACITY) {
    Log.Calls[Log.Count] = {Call, Instance, Argument, Digest, 0};
  }
  // Counts calls that no longer fit as well: a Count two above UPDATE_LOG_CAPACITY means that two
  // calls were not stored.
  Log.Count++;
  RuntimeServices->SetVariable(UPDATE_LOG_VARIABLE, &TEST_VARIABLE_GUID,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Log), &Log);
}

// Chains one CRC through the whole capsules in array order, so the same capsules in another order
// are a different input. A null array or a count of zero gives 0.
static UINT32 DigestCapsules(EFI_CAPSULE_HEADER **Array, UINTN Count) {
  UINT32 Crc = 0;
  for (UINTN Index = 0; Array != nullptr && Index < Count; Index++) {
    Crc = Crc32(Crc, Array[Index], Array[Index]->CapsuleImageSize);
  }
  return Crc;
}

static EFI_STATUS EFIAPI SetStage(CAPSULE_UPDATE_PROTOCOL *This, UINTN Stage) {
  Record(UPDATE_CALL_SET_STAGE, InstanceNumber(This), Stage, 0);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Prepare(CAPSULE_UPDATE_PROTOCOL *This) {
  Record(UPDATE_CALL_PREPARE, InstanceNumber(This), 0, 0);
  return Answers(InstanceNumber(This)).PrepareStatus;
}

static EFI_STATUS EFIAPI QueryCapsules(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **Array, UINTN Count,
                                       UINT64 *Size, UINT64 *Second) {
  UPDATE_INSTANCE_ANSWERS Answer = Answers(InstanceNumber(This));
  Record(UPDATE_CALL_QUERY, InstanceNumber(This), Count, DigestCapsules(Array, Count));
  // On a failing answer the caller's two outputs are left as they were.
  if (!EFI_ERROR(Answer.QueryStatus)) {
    *Size = Answer.QuerySize;
    *Second = 0;
  }
  return Answer.QueryStatus;
}

// What a platform's update would do with an accepted set: the test device
// (when it is loaded) takes the capsules addressed to it.
static VOID HandToTestDevice(EFI_CAPSULE_HEADER **Array, UINTN Count) {
  TEST_DEVICE_PROTOCOL *Device = nullptr;
  // Looked up at each submission, so the test device may be loaded after this provider.
  if (EFI_ERROR(BootServices->LocateProtocol(&TEST_DEVICE_PROTOCOL_GUID, nullptr, (VOID **)&Device))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Device->TakeCapsule(Array[Index]);
  }
}

static EFI_STATUS EFIAPI SubmitCapsules(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **Array, UINTN Count) {
  // Recorded before the answer is looked up, so refused submissions are in the log too.
  Record(UPDATE_CALL_SUBMIT, InstanceNumber(This), Count, DigestCapsules(Array, Count));
  EFI_STATUS Status = Answers(InstanceNumber(This)).SubmitStatus;
  if (!EFI_ERROR(Status)) {
    HandToTestDevice(Array, Count);
  }
  return Status;
}

// Stands in the boot services table for HandleProtocol, so that the lookups
// of the instances are recorded with the calls.
static EFI_STATUS EFIAPI RecordingHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  // Lookups of other protocols are forwarded without a record.
  if (SameGuid(Guid, &CAPSULE_UPDATE_PROTOCOL_GUID)) {
    for (UINT32 Index = 0; Index < UPDATE_PROVIDER_INSTANCES; Index++) {
      if (Handle == Handles[Index]) {
        Record(UPDATE_CALL_HANDLE_PROTOCOL, Index + 1, 0, 0);
      }
    }
  }
  return FirmwareHandleProtocol(Handle, Guid, Interface);
}

static VOID HookHandleProtocol(VOID) {
  UINT32 Crc = 0;
  // The old pointer has to be saved before the table entry is replaced, because the replacement
  // calls through it.
  FirmwareHandleProtocol = BootServices->HandleProtocol;
  BootServices->HandleProtocol = RecordingHandleProtocol;
  // The table's checksum is computed with its own field at zero, so the field is cleared first and
  // the result goes through a local.
  BootServices->Hdr.CRC32 = 0;
  ((EFI_CALCULATE_CRC32)BootServices->CalculateCrc32)(BootServices, BootServices->Hdr.HeaderSize, &Crc);
  BootServices->Hdr.CRC32 = Crc;
}

extern "C" EFI_STATUS EFIAPI UpdateProtocolEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeServices = SystemTable->RuntimeServices;
  BootServices = SystemTable->BootServices;
  for (UINT32 Index = 0; Index < UPDATE_PROVIDER_INSTANCES; Index++) {
    UPDATE_PROVIDER_INSTANCE *Instance = &Instances[Index];
    Instance->Protocol.SetStage = SetStage;
    Instance->Protocol.Prepare = Prepare;
    Instance->Protocol.QueryCapsules = QueryCapsules;
    Instance->Protocol.SubmitCapsules = SubmitCapsules;
    Instance->Number = Index + 1;
    // The handle is still null here, which makes the firmware create a new one for each instance.
    EFI_STATUS Status = BootServices->InstallProtocolInterface(&Handles[Index], &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, &Instance->Protocol);
    if (EFI_ERROR(Status)) {
      // The firmware unloads an image whose entry fails.
      for (UINT32 Done = 0; Done < Index; Done++) {
        BootServices->UninstallProtocolInterface(Handles[Done], &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                 &Instances[Done].Protocol);
      }
      return Status;
    }
  }
  // Comes last, once both the interfaces and their handles are in place: had an install failed,
  // the image would be unloaded and the boot services table would point into freed memory.
  HookHandleProtocol();
  return EFI_SUCCESS;
}
