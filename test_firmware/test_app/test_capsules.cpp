/*
 * Builds capsules whose bytes depend only on the arguments, and checks the tables the firmware
 * publishes from them. A set built again after the reset therefore equals the one sent, and
 * PersistentSetPublished compares the tables with it. GroupTableHolds does this for one GUID and
 * writes its finding into the caller's Detail. Logging and checking read through the capsule
 * pointers, so BuildPersistentSet must have returned TRUE first.
 */
#include "test_app/test_capsules.h"

#include "common/bytes.h"
#include "common/crc32.h"
#include "common/memory_map.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

EFI_CAPSULE_HEADER *BuildCapsule(const EFI_GUID *Guid, UINT32 Flags, UINT32 HeaderSize, UINT32 BodySize, UINT8 Seed) {
  UINT8 *Capsule = (UINT8 *)AllocateZeroed(HeaderSize + BodySize);
  if (Capsule == nullptr) {
    return nullptr;
  }
  // HeaderSize must be at least the 28 bytes of this structure, or the pattern below would
  // overwrite its end.
  EFI_CAPSULE_HEADER Header = {*Guid, HeaderSize, Flags, HeaderSize + BodySize};
  CopyBytes(Capsule, &Header, sizeof(Header));
  for (UINT32 Index = 0; Index < BodySize; Index++) {
    // The product alone repeats every 256 bytes, since 7 * 256 is 0 in a byte; the shifted term
    // moves each block on by one. With Seed 0x11, Index 0 gives 0x11 and Index 256 gives 0x12, so
    // swapped neighbouring blocks show.
    Capsule[HeaderSize + Index] = (UINT8)(Seed + Index * 7 + (Index >> 8));
  }
  return (EFI_CAPSULE_HEADER *)Capsule;
}

BOOLEAN BuildPersistentSet(PERSISTENT_SET *Set) {
  Set->Capsules[0] = BuildCapsule(&TEST_CAPSULE_GUID_A, PERSIST_POPULATE_RESET, 28, 300, 0x11);
  Set->Capsules[1] = BuildCapsule(&TEST_CAPSULE_GUID_B, PERSIST_POPULATE_RESET, 40, 1000, 0x52);
  Set->Capsules[2] = BuildCapsule(&TEST_CAPSULE_GUID_A, PERSIST_POPULATE_RESET, 28, 20000, 0x9C);
  Set->Capsules[3] = BuildCapsule(&TEST_CAPSULE_GUID_C,
                                  CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET, 28, 200, 0xC3);
  // One descriptor more than there are capsules: the loop leaves the fifth zeroed, and it ends the
  // list.
  Set->List =
      (EFI_CAPSULE_BLOCK_DESCRIPTOR *)AllocateZeroed((PERSISTENT_SET_COUNT + 1) * sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR));
  if (Set->List == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < PERSISTENT_SET_COUNT; Index++) {
    if (Set->Capsules[Index] == nullptr) {
      return FALSE;
    }
    Set->List[Index] = {Set->Capsules[Index]->CapsuleImageSize, (EFI_PHYSICAL_ADDRESS)(UINTN)Set->Capsules[Index]};
  }
  return TRUE;
}

UINT32 DigestCapsules(EFI_CAPSULE_HEADER *const *Capsules, UINTN Count) {
  UINT32 Crc = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The CRC so far goes into the next call, so the order of the capsules counts; a Count of 0
    // gives 0.
    Crc = Crc32(Crc, Capsules[Index], Capsules[Index]->CapsuleImageSize);
  }
  return Crc;
}

VOID LogPersistentSet(const PERSISTENT_SET *Set) {
  for (UINTN Index = 0; Index < PERSISTENT_SET_COUNT; Index++) {
    const EFI_CAPSULE_HEADER *Capsule = Set->Capsules[Index];
    Log(Line()
            .Text("SENT ")
            .Guid(&Capsule->CapsuleGuid)
            .Text(" size ")
            .Dec(Capsule->CapsuleImageSize)
            .Text(" flags ")
            .Hex(Capsule->Flags)
            .Text(" crc32 ")
            .Hex(Crc32(0, Capsule, Capsule->CapsuleImageSize)));
  }
}

BOOLEAN GroupTableHolds(const EFI_GUID *Guid, EFI_CAPSULE_HEADER *const *Expected, UINTN ExpectedCount, Line &Detail) {
  const UINT8 *Table = (const UINT8 *)FindTable(Guid);
  CAPSULE_GROUP_TABLE Head;
  if (Table == nullptr) {
    Detail.Text("no table under ").Guid(Guid);
    return FALSE;
  }
  CopyBytes(&Head, Table, sizeof(Head));
  if (Head.CapsuleNumber != ExpectedCount || Head.CapsuleStart != (UINT64)(UINTN)Table + sizeof(Head)) {
    Detail.Text("table ")
        .Guid(Guid)
        .Text(" CapsuleNumber ")
        .Dec(Head.CapsuleNumber)
        .Text(" CapsuleStart ")
        .Hex(Head.CapsuleStart)
        .Text(" at ")
        .Hex((UINT64)(UINTN)Table);
    return FALSE;
  }
  // The capsules must follow the head with no gaps. In group A the first takes 28 + 300 = 328
  // bytes, so the second is expected 328 bytes after it. The step uses the expected size, so a
  // wrong size in the table cannot misdirect the walk.
  const UINT8 *Capsule = Table + sizeof(Head);
  for (UINTN Index = 0; Index < ExpectedCount; Index++) {
    UINT32 Size = Expected[Index]->CapsuleImageSize;
    if (!BytesEqual(Capsule, Expected[Index], Size)) {
      Detail.Text("table ").Guid(Guid).Text(" capsule ").Dec(Index).Text(" differs from the one sent");
      return FALSE;
    }
    Capsule += Size;
  }
  // Matching bytes are not enough: runtime services data stays reserved once the operating system
  // takes over, while boot services memory may be reused.
  MEMORY_RANGE_INFO Info = LookUpAddress(Test.BootServices, (UINT64)(UINTN)Table);
  if (Info.Type != EfiRuntimeServicesData) {
    Detail.Text("table ").Guid(Guid).Text(" lies in ").Text(MemoryTypeName(Info.Type));
    return FALSE;
  }
  Detail.Text(" ")
      .Guid(Guid)
      .Text(": ")
      .Dec(ExpectedCount)
      .Text(" capsules identical, ")
      .Text(MemoryTypeName(Info.Type))
      .Text(";");
  return TRUE;
}

BOOLEAN PersistentSetPublished(const PERSISTENT_SET *Set, Line &Detail) {
  EFI_CAPSULE_HEADER *const GroupA[] = {Set->Capsules[0], Set->Capsules[2]};
  EFI_CAPSULE_HEADER *const GroupB[] = {Set->Capsules[1]};
  Detail.Text("tables");
  // The first table that fails ends the check, so Detail closes with its reason.
  if (!GroupTableHolds(&TEST_CAPSULE_GUID_A, GroupA, 2, Detail) ||
      !GroupTableHolds(&TEST_CAPSULE_GUID_B, GroupB, 1, Detail)) {
    return FALSE;
  }
  BOOLEAN NoTableC = FindTable(&TEST_CAPSULE_GUID_C) == nullptr;
  Detail.Text(" persist-only ").Guid(&TEST_CAPSULE_GUID_C).Text(": table ").Text(NoTableC ? "absent" : "present");
  return NoTableC;
}
