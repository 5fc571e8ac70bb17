// A platform service provider for the real-firmware tests. It keeps the
// block the capsule driver saves (0x30001) in non-volatile variables, in
// chunks that fit the firmware's variable size limit, and hands it back once
// on fetch (0x30002) on a later boot. Saving works at boot time and, through
// the runtime SetVariable, after the switch to virtual addressing.
#include "platform_service.h"

#include "common/bytes.h"
#include "efi_tables.h"
#include "guids.h"
#include "tf_guids.h"
#include "tf_uefi.h"
#include "tf_variables.h"

// Size of every chunk but the last, which takes the remainder. A block of 0x2800 bytes gives
// chunks of 0x1000, 0x1000 and 0x800.
#define CHUNK_SIZE 0x1000U
// The + 1 covers rounding up. ReadBlockRecord rejects a record that claims more chunks than this.
#define MAX_CHUNKS (PERSIST_BUFFER_SIZE / CHUNK_SIZE + 1)
// Non-volatile so that a later boot finds the block; runtime access so that SetVariable still
// accepts it after ExitBootServices.
#define BLOCK_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// "CapsuleBlock" holds the size; "CapsuleBlockNN" the chunks.
typedef struct {
  UINT32 Size;
  UINT32 Chunks;
} BLOCK_RECORD;

static EFI_RUNTIME_SERVICES *RuntimeServices;
// Stays a physical address after the switch to virtual addressing; FetchBlock, its user once the
// entry point is done, turns back at runtime before reaching it.
static EFI_BOOT_SERVICES *BootServices;
static BOOLEAN AtRuntime;
static PLATFORM_SERVICE_PROTOCOL Protocol;

// Name needs room for 15 characters: the 12 of the prefix, two decimal digits and the NUL. Index 7
// gives "CapsuleBlock07". Two digits hold an index up to 99, so MAX_CHUNKS must not exceed 100.
static VOID ChunkName(CHAR16 *Name, UINT32 Index) {
  const CHAR16 Prefix[] = u"CapsuleBlock";
  CopyBytes(Name, Prefix, sizeof(Prefix));
  Name[12] = (CHAR16)(u'0' + Index / 10);
  Name[13] = (CHAR16)(u'0' + Index % 10);
  Name[14] = 0;
}

// FALSE covers a missing record, one of another size and one with too many chunks; callers treat
// all three as no block kept.
static BOOLEAN ReadBlockRecord(BLOCK_RECORD *Record) {
  UINTN Size = sizeof(*Record);
  UINT32 Attributes = 0;
  return !EFI_ERROR(RuntimeServices->GetVariable(u"CapsuleBlock", &TEST_VARIABLE_GUID, &Attributes, &Size, Record)) &&
         Size == sizeof(*Record) && Record->Chunks <= MAX_CHUNKS;
}

// Deletes the kept block, chunks first.
static VOID DropBlock(VOID) {
  BLOCK_RECORD Record;
  CHAR16 Name[16];
  if (!ReadBlockRecord(&Record)) {
    return;
  }
  // The record goes last because it holds the chunk count: if deletion stops halfway, a later call
  // can still find the remaining chunks.
  for (UINT32 Index = 0; Index < Record.Chunks; Index++) {
    ChunkName(Name, Index);
    RuntimeServices->SetVariable(Name, &TEST_VARIABLE_GUID, 0, 0, nullptr);
  }
  RuntimeServices->SetVariable(u"CapsuleBlock", &TEST_VARIABLE_GUID, 0, 0, nullptr);
}

// The variable's presence alone counts, not its value. EFI_BUFFER_TOO_SMALL means it exists with
// more than one byte, so that refuses saves too.
static BOOLEAN SavesRefused(VOID) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      RuntimeServices->GetVariable(PLATFORM_REFUSE_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size, &Value);
  return Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL;
}

static EFI_STATUS SaveBlock(const SAVE_CAPSULES_CONTEXT *Context) {
  const UINT8 *Data = (const UINT8 *)(UINTN)Context->Buffer;
  // Rounds up to whole chunks: 0x2800 bytes make 3. The count is used only after the size check
  // below has passed.
  BLOCK_RECORD Record = {Context->Size, (Context->Size + CHUNK_SIZE - 1) / CHUNK_SIZE};
  CHAR16 Name[16];

  if (SavesRefused()) {
    return EFI_DEVICE_ERROR;
  }
  if (Context->Size == 0 || Context->Size > PERSIST_BUFFER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  // The old block goes first, since a shorter new one would not overwrite all its chunks. From
  // here on a failed save leaves neither block to fetch.
  DropBlock();
  for (UINT32 Index = 0; Index < Record.Chunks; Index++) {
    UINT32 Offset = Index * CHUNK_SIZE;
    UINT32 Length = Record.Size - Offset < CHUNK_SIZE ? Record.Size - Offset : CHUNK_SIZE;
    ChunkName(Name, Index);
    EFI_STATUS Status =
        RuntimeServices->SetVariable(Name, &TEST_VARIABLE_GUID, BLOCK_ATTRIBUTES, Length, Data + Offset);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // Written after all the chunks, so a save that broke off has no record and FetchBlock answers
  // EFI_NOT_FOUND.
  return RuntimeServices->SetVariable(u"CapsuleBlock", &TEST_VARIABLE_GUID, BLOCK_ATTRIBUTES, sizeof(Record), &Record);
}

// Reads the kept block into fresh pool memory, which stays allocated, and
// drops it so that it is handed out once.
static EFI_STATUS FetchBlock(FETCH_CAPSULES_CONTEXT *Context) {
  BLOCK_RECORD Record;
  UINT8 *Block = nullptr;
  CHAR16 Name[16];

  Context->Size = 0;
  Context->Buffer = 0;
  // Pool memory cannot be allocated after ExitBootServices.
  if (AtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if (!ReadBlockRecord(&Record) || Record.Size == 0) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Record.Size, (VOID **)&Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Index = 0; Index < Record.Chunks; Index++) {
    UINT32 Offset = Index * CHUNK_SIZE;
    UINTN Length = Record.Size - Offset < CHUNK_SIZE ? Record.Size - Offset : CHUNK_SIZE;
    UINT32 Attributes = 0;
    ChunkName(Name, Index);
    if (EFI_ERROR(RuntimeServices->GetVariable(Name, &TEST_VARIABLE_GUID, &Attributes, &Length, Block + Offset))) {
      // The variables are kept on this path, so a later fetch tries them again.
      BootServices->FreePool(Block);
      return EFI_VOLUME_CORRUPTED;
    }
  }
  // Only once each chunk has been read, as this removes the stored copy.
  DropBlock();
  Context->Size = Record.Size;
  Context->Buffer = (UINT64)(UINTN)Block;
  return EFI_SUCCESS;
}

// The return value tells only whether the request was recognised; the outcome of the save or fetch
// is in the context's Status. The size must match exactly before Context is read as either
// structure.
static EFI_STATUS EFIAPI Invoke(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK, VOID *Context, UINTN ContextSize) {
  if (FunctionCode == PLATFORM_SERVICE_SAVE_CAPSULES && ContextSize == sizeof(SAVE_CAPSULES_CONTEXT)) {
    SAVE_CAPSULES_CONTEXT *Save = (SAVE_CAPSULES_CONTEXT *)Context;
    Save->Status = SaveBlock(Save);
    return EFI_SUCCESS;
  }
  if (FunctionCode == PLATFORM_SERVICE_FETCH_CAPSULES && ContextSize == sizeof(FETCH_CAPSULES_CONTEXT)) {
    FETCH_CAPSULES_CONTEXT *Fetch = (FETCH_CAPSULES_CONTEXT *)Context;
    Fetch->Status = FetchBlock(Fetch);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Makes FetchBlock refuse from now on; SaveBlock needs no such switch because it uses runtime
// services alone.
static VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) { AtRuntime = TRUE; }

static VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID *) {
  // The table pointer last: it is the one that converts.
  RuntimeServices->ConvertPointer(0, (VOID **)&Protocol.Invoke);
  RuntimeServices->ConvertPointer(0, (VOID **)&RuntimeServices);
}

extern "C" EFI_STATUS EFIAPI PlatformServiceEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_EVENT ExitEvent = nullptr;
  EFI_EVENT AddressEvent = nullptr;
  EFI_HANDLE Handle = nullptr;

  RuntimeServices = SystemTable->RuntimeServices;
  BootServices = SystemTable->BootServices;
  // Filled in before the protocol is installed, as callers can reach it from that moment.
  Protocol.Invoke = Invoke;
  EFI_STATUS Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServices, nullptr,
                                                  &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &ExitEvent);
  // Both events must exist before the protocol does, or a client could use the service with
  // AtRuntime and the pointers left stale.
  if (!EFI_ERROR(Status)) {
    Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVirtualAddressChange, nullptr,
                                         &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, &AddressEvent);
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallProtocolInterface(&Handle, &PLATFORM_SERVICE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                    &Protocol);
  }
  if (EFI_ERROR(Status)) {
    // The firmware unloads an image whose entry fails.
    if (AddressEvent != nullptr) {
      // An event left open would make the firmware call a notification function in memory the
      // image no longer occupies.
      BootServices->CloseEvent(AddressEvent);
    }
    if (ExitEvent != nullptr) {
      BootServices->CloseEvent(ExitEvent);
    }
  }
  return Status;
}
