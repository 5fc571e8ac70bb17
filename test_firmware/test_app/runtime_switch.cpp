/*
 * Builds page tables while memory can still be allocated, then leaves boot services, gives the
 * firmware its alias addresses and clears the identity entries of its runtime pages.
 * PrepareRuntimeSwitch must return TRUE before SwitchToRuntime runs, as the two share their
 * buffers through file statics. The map read for ExitBootServices also goes to
 * SetVirtualAddressMap and then guides the revocation.
 */
#include "test_app/runtime_switch.h"

#include "common/bytes.h"
#include "test_app/fault_report.h"
#include "test_app/test_context.h"

// Page tables: identity map of the low 4 GiB with 4 KiB pages (so single
// pages can be taken away), and an alias of the same 4 GiB at
// RUNTIME_VIRTUAL_OFFSET with 2 MiB pages.
#define FOUR_GIB 0x100000000ULL
#define IDENTITY_TABLE_PAGES 2048U  // one page table per 2 MiB of the 4 GiB
// Page order: PML4 at 0, identity PDPT at 1, its directories at 2 to 5, page tables at 6 to 2053,
// alias PDPT at 2054, its directories at 2055 to 2058.
#define TABLE_PAGES (1 + 1 + 4 + IDENTITY_TABLE_PAGES + 1 + 4)
#define PAGE_PRESENT_WRITABLE 0x3ULL
#define PAGE_SIZE_2M_BIT 0x80ULL

static UINT64 *Tables;
static UINT8 *Map;
static UINTN MapCapacity;
static UINT8 *FaultTables;

static UINT64 *TablePage(UINTN Index) { return Tables + Index * 512; }

static VOID BuildTables(VOID) {
  UINT64 *Pml4 = TablePage(0);
  UINT64 *IdentityPdpt = TablePage(1);
  UINT64 *AliasPdpt = TablePage(6 + IDENTITY_TABLE_PAGES);
  ZeroBytes(Tables, TABLE_PAGES * EFI_PAGE_SIZE);
  Pml4[0] = (UINT64)(UINTN)IdentityPdpt | PAGE_PRESENT_WRITABLE;
  Pml4[RUNTIME_VIRTUAL_OFFSET >> 39] = (UINT64)(UINTN)AliasPdpt | PAGE_PRESENT_WRITABLE;
  for (UINTN Gib = 0; Gib < 4; Gib++) {
    UINT64 *IdentityPd = TablePage(2 + Gib);
    UINT64 *AliasPd = TablePage(7 + IDENTITY_TABLE_PAGES + Gib);
    IdentityPdpt[Gib] = (UINT64)(UINTN)IdentityPd | PAGE_PRESENT_WRITABLE;
    AliasPdpt[Gib] = (UINT64)(UINTN)AliasPd | PAGE_PRESENT_WRITABLE;
    for (UINTN Entry = 0; Entry < 512; Entry++) {
      UINTN Directory = Gib * 512 + Entry;
      UINT64 *Pt = TablePage(6 + Directory);
      IdentityPd[Entry] = (UINT64)(UINTN)Pt | PAGE_PRESENT_WRITABLE;
      // Directory numbers the 2 MiB blocks: Gib 1, Entry 1 gives 513, so this maps physical
      // 0x40200000, and Page 3 below maps 0x40203000.
      AliasPd[Entry] = ((UINT64)Directory << 21) | PAGE_PRESENT_WRITABLE | PAGE_SIZE_2M_BIT;
      for (UINTN Page = 0; Page < 512; Page++) {
        Pt[Page] = (((UINT64)Directory << 21) + ((UINT64)Page << 12)) | PAGE_PRESENT_WRITABLE;
      }
    }
  }
}

BOOLEAN PrepareRuntimeSwitch(VOID) {
  // The tables must lie inside the range they map, since SwitchToRuntime still edits them at their
  // physical address after loading them.
  EFI_PHYSICAL_ADDRESS Address = FOUR_GIB - 1;
  if (EFI_ERROR(Test.BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, TABLE_PAGES, &Address))) {
    return FALSE;
  }
  Tables = (UINT64 *)(UINTN)Address;
  BuildTables();
  FaultTables = (UINT8 *)AllocateZeroed(FAULT_TABLES_SIZE);
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  MapCapacity = 0;
  // With size 0 this call fails but returns the needed size; the spare descriptors leave room for
  // the map to grow before the exit.
  Test.BootServices->GetMemoryMap(&MapCapacity, nullptr, &MapKey, &DescriptorSize, &Version);
  MapCapacity += 64 * DescriptorSize;
  Map = (UINT8 *)AllocateZeroed(MapCapacity);
  return FaultTables != nullptr && Map != nullptr;
}

static BOOLEAN ExitBootServices(UINTN *MapSize, UINTN *DescriptorSize, UINT32 *Version) {
  // A changed memory map makes the key stale and the exit fail, so each attempt reads the map
  // again, into the buffer allocated beforehand.
  for (int Attempt = 0; Attempt < 3; Attempt++) {
    UINTN MapKey = 0;
    *MapSize = MapCapacity;
    if (EFI_ERROR(
            Test.BootServices->GetMemoryMap(MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &MapKey, DescriptorSize, Version))) {
      return FALSE;
    }
    if (!EFI_ERROR(((EFI_EXIT_BOOT_SERVICES)Test.BootServices->ExitBootServices)(Test.ImageHandle, MapKey))) {
      return TRUE;
    }
  }
  return FALSE;
}

static VOID LoadTables(VOID) { __asm__ volatile("movq %0, %%cr3" : : "r"((UINT64)(UINTN)Tables) : "memory"); }

BOOLEAN SwitchToRuntime(Line &Detail) {
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  if (!ExitBootServices(&MapSize, &DescriptorSize, &Version)) {
    Detail.Text("ExitBootServices failed");
    return FALSE;
  }
  Test.BootServices = nullptr;
  InstallFaultReporting(FaultTables);
  UINTN RuntimeRegions = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR *Descriptor = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if ((Descriptor->Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    if (Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE > FOUR_GIB) {
      Detail.Text("runtime region above 4 GiB at ").Hex(Descriptor->PhysicalStart);
      return FALSE;
    }
    Descriptor->VirtualStart = Descriptor->PhysicalStart + RUNTIME_VIRTUAL_OFFSET;
    RuntimeRegions++;
  }
  // The firmware is still called at its physical address here but may touch the new ones, so both
  // mappings must be live first.
  LoadTables();
  EFI_SYSTEM_TABLE *PhysicalSystemTable = Test.SystemTable;
  EFI_STATUS Status =
      Test.RuntimeServices->SetVirtualAddressMap(MapSize, DescriptorSize, Version, (EFI_MEMORY_DESCRIPTOR *)Map);
  Detail.Text("SetVirtualAddressMap status ").Hex(Status).Text(" for ").Dec(RuntimeRegions).Text(" runtime regions");
  if (EFI_ERROR(Status)) {
    return FALSE;
  }
  // Take the physical addresses of every runtime region away.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor = (const EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if ((Descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0) {
      for (UINT64 Page = 0; Page < Descriptor->NumberOfPages; Page++) {
        // The page tables are contiguous from page 6, so the physical page number indexes them as
        // one array: 0x7F000000 gives entry 0x7F000. The 4 GiB check above bounds it.
        Tables[6 * 512 + (Descriptor->PhysicalStart >> 12) + Page] = 0;
      }
    }
  }
  // Reloading CR3 drops cached translations, which could otherwise keep the cleared pages
  // reachable.
  LoadTables();
  Test.SystemTable = (EFI_SYSTEM_TABLE *)((UINT64)(UINTN)PhysicalSystemTable + RUNTIME_VIRTUAL_OFFSET);
  Test.RuntimeServices = Test.SystemTable->RuntimeServices;
  return TRUE;
}
