// Ready-to-boot: the capsules kept across the reset become configuration
// tables, one CAPSULE_GROUP_TABLE per run of equal capsule GUIDs.
#include "core/memory.h"
#include "driver_globals.h"
#include "persist/persistence.h"

// Counts the capsules of a fetched block. A block that is not an exact run of
// whole capsules, each at least a header long, counts as empty: nothing of it
// is published and nothing outside it is read.
static UINTN CountBlockCapsules(UINT64 Buffer, UINT32 Size) {
  UINTN Count = 0;
  UINT32 Offset = 0;

  if (Buffer == 0 || Buffer + Size < Buffer) {
    return 0;
  }
  while (Offset < Size) {
    const UINT32 Remaining = Size - Offset;
    if (Remaining < sizeof(EFI_CAPSULE_HEADER)) {
      return 0;
    }
    const UINT32 CapsuleSize = ((const EFI_CAPSULE_HEADER *)(UINTN)(Buffer + Offset))->CapsuleImageSize;
    if (CapsuleSize < sizeof(EFI_CAPSULE_HEADER) || CapsuleSize > Remaining) {
      return 0;
    }
    Offset += CapsuleSize;
    Count++;
  }
  return Count;
}

// Opens a table at Table, installed at once under Guid and filled in place.
static BOOLEAN OpenGroupTable(CAPSULE_GROUP_TABLE *Table, const EFI_GUID *Guid) {
  Table->CapsuleNumber = 0;
  Table->CapsuleStart = (UINT64)(UINTN)Table + sizeof(CAPSULE_GROUP_TABLE);
  return !EFI_ERROR(DriverGlobals.BootServices->InstallConfigurationTable(Guid, Table));
}

// Returns FALSE when not even the first table could be installed.
static BOOLEAN PublishBlock(const UINT8 *Block, UINT32 Size, UINT8 *Tables) {
  const UINT8 *Src = Block;
  const UINT8 *End = Block + Size;
  CAPSULE_GROUP_TABLE *Table = (CAPSULE_GROUP_TABLE *)Tables;
  UINT8 *Dest = Tables + sizeof(CAPSULE_GROUP_TABLE);

  if (!OpenGroupTable(Table, &((const EFI_CAPSULE_HEADER *)Src)->CapsuleGuid)) {
    return FALSE;
  }
  for (;;) {
    const UINT32 CapsuleSize = ((const EFI_CAPSULE_HEADER *)Src)->CapsuleImageSize;
    if (Src != Dest) {
      CopyMemory(Dest, Src, CapsuleSize);
    }
    Table->CapsuleNumber++;
    Dest += CapsuleSize;
    Src += CapsuleSize;
    if (Src >= End) {
      return TRUE;
    }
    const EFI_GUID *Guid = &((const EFI_CAPSULE_HEADER *)Src)->CapsuleGuid;
    if (!GuidsEqual(Guid, (const VOID *)(UINTN)Table->CapsuleStart)) {
      Table = (CAPSULE_GROUP_TABLE *)Dest;
      Dest += sizeof(CAPSULE_GROUP_TABLE);
      if (!OpenGroupTable(Table, Guid)) {
        return TRUE;
      }
    }
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  FETCH_CAPSULES_CONTEXT Context;
  UINTN Count;
  UINTN Pages;
  UINT8 *Tables;

  ZeroMemory(&Context, sizeof(Context));
  FetchPersistedBlock(&Context);
  if (Context.Size == 0) {
    return;
  }
  Count = CountBlockCapsules(Context.Buffer, Context.Size);
  if (Count == 0) {
    return;
  }
  // 12 header bytes per capsule covers the worst case of one table each.
  Pages = EFI_SIZE_TO_PAGES((UINT64)Context.Size + sizeof(CAPSULE_GROUP_TABLE) * Count);
  Tables = (UINT8 *)AllocatePagesAnywhere(EfiRuntimeServicesData, Pages);
  if (Tables == nullptr) {
    return;
  }
  // Once a table is installed the pages belong to the system table for good.
  if (!PublishBlock((const UINT8 *)(UINTN)Context.Buffer, Context.Size, Tables)) {
    DriverGlobals.BootServices->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Tables, Pages);
  }
}
