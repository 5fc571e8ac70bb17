// A capsule update protocol provider for the real-firmware tests. Its
// answers come from UPDATE_CONFIG_VARIABLE; every call it receives, and the
// HandleProtocol lookups of its instance, are appended to UPDATE_LOG_VARIABLE.
#include "capsule_update_protocol.h"
#include "common/bytes.h"
#include "common/crc32.h"
#include "guids.h"
#include "tf_uefi.h"
#include "tf_guids.h"
#include "tf_update_provider.h"
#include "tf_variables.h"

static EFI_RUNTIME_SERVICES *RuntimeServices;
static EFI_BOOT_SERVICES *BootServices;
static EFI_HANDLE_PROTOCOL FirmwareHandleProtocol;
static EFI_HANDLE ProviderHandle;
static CAPSULE_UPDATE_PROTOCOL Protocol;

static UPDATE_PROVIDER_CONFIG ReadConfig(VOID) {
  UPDATE_PROVIDER_CONFIG Config = {EFI_SUCCESS, EFI_SUCCESS, UPDATE_PROVIDER_DEFAULT_QUERY_SIZE, EFI_SUCCESS};
  UPDATE_PROVIDER_CONFIG Stored;
  UINTN Size = sizeof(Stored);
  UINT32 Attributes = 0;
  if (!EFI_ERROR(RuntimeServices->GetVariable(UPDATE_CONFIG_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size,
                                              &Stored)) &&
      Size == sizeof(Stored)) {
    Config = Stored;
  }
  return Config;
}

static VOID Record(UINT32 Call, BOOLEAN ThisMatches, UINT64 Argument, UINT32 Digest) {
  UPDATE_PROVIDER_LOG Log;
  UINTN Size = sizeof(Log);
  UINT32 Attributes = 0;
  if (EFI_ERROR(RuntimeServices->GetVariable(UPDATE_LOG_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size, &Log)) ||
      Size != sizeof(Log)) {
    ZeroBytes(&Log, sizeof(Log));
  }
  if (Log.Count < UPDATE_LOG_CAPACITY) {
    Log.Calls[Log.Count] = {Call, ThisMatches ? 1U : 0U, Argument, Digest, 0};
  }
  Log.Count++;
  RuntimeServices->SetVariable(UPDATE_LOG_VARIABLE, &TEST_VARIABLE_GUID,
                               EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Log), &Log);
}

static UINT32 DigestCapsules(EFI_CAPSULE_HEADER **Array, UINTN Count) {
  UINT32 Crc = 0;
  for (UINTN Index = 0; Array != nullptr && Index < Count; Index++) {
    Crc = Crc32(Crc, Array[Index], Array[Index]->CapsuleImageSize);
  }
  return Crc;
}

static EFI_STATUS EFIAPI SetStage(CAPSULE_UPDATE_PROTOCOL *This, UINTN Stage) {
  Record(UPDATE_CALL_SET_STAGE, This == &Protocol, Stage, 0);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Prepare(CAPSULE_UPDATE_PROTOCOL *This) {
  Record(UPDATE_CALL_PREPARE, This == &Protocol, 0, 0);
  return ReadConfig().PrepareStatus;
}

static EFI_STATUS EFIAPI QueryCapsules(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **Array, UINTN Count,
                                       UINT64 *Size, UINT64 *Second) {
  UPDATE_PROVIDER_CONFIG Config = ReadConfig();
  Record(UPDATE_CALL_QUERY, This == &Protocol, Count, DigestCapsules(Array, Count));
  if (!EFI_ERROR(Config.QueryStatus)) {
    *Size = Config.QuerySize;
    *Second = 0;
  }
  return Config.QueryStatus;
}

static EFI_STATUS EFIAPI SubmitCapsules(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **Array, UINTN Count) {
  Record(UPDATE_CALL_SUBMIT, This == &Protocol, Count, DigestCapsules(Array, Count));
  return ReadConfig().SubmitStatus;
}

// Stands in the boot services table for HandleProtocol, so that the lookups
// of this instance are recorded with the calls.
static EFI_STATUS EFIAPI RecordingHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  if (SameGuid(Guid, &CAPSULE_UPDATE_PROTOCOL_GUID)) {
    Record(UPDATE_CALL_HANDLE_PROTOCOL, Handle == ProviderHandle, 0, 0);
  }
  return FirmwareHandleProtocol(Handle, Guid, Interface);
}

static VOID HookHandleProtocol(VOID) {
  UINT32 Crc = 0;
  FirmwareHandleProtocol = BootServices->HandleProtocol;
  BootServices->HandleProtocol = RecordingHandleProtocol;
  BootServices->Hdr.CRC32 = 0;
  ((EFI_CALCULATE_CRC32)BootServices->CalculateCrc32)(BootServices, BootServices->Hdr.HeaderSize, &Crc);
  BootServices->Hdr.CRC32 = Crc;
}

extern "C" EFI_STATUS EFIAPI UpdateProtocolEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeServices = SystemTable->RuntimeServices;
  BootServices = SystemTable->BootServices;
  Protocol.SetStage = SetStage;
  Protocol.Prepare = Prepare;
  Protocol.QueryCapsules = QueryCapsules;
  Protocol.SubmitCapsules = SubmitCapsules;
  EFI_STATUS Status = BootServices->InstallProtocolInterface(&ProviderHandle, &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                            EFI_NATIVE_INTERFACE, &Protocol);
  if (!EFI_ERROR(Status)) {
    HookHandleProtocol();
  }
  return Status;
}
