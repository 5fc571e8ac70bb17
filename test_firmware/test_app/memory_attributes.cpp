/*
 * Replaces the firmware's memory attributes table with one that describes given runtime images
 * section by section. Each image's section table is turned into a run of page ranges, the
 * firmware's entries are trimmed to what lies outside the images, and both sets are merged, sorted
 * and checked for overlap. Only then is the new table allocated and installed, so a failure before
 * that point leaves the firmware's table in place. Address ranges are half-open throughout: End is
 * the first byte after the range.
 */
#include "test_app/memory_attributes.h"

#include "common/bytes.h"
#include "common/memory_map.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

#define IMAGE_SCN_MEM_EXECUTE 0x20000000U
#define IMAGE_SCN_MEM_WRITE 0x80000000U
#define PE32_PLUS_MAGIC 0x20BU
// Enough for 16 sections: each may add a gap and itself, and the tail adds one, 33 in all.
#define MAX_IMAGE_ENTRIES 34U

// Read byte by byte, as header fields may lie at unaligned addresses.
static UINT16 Read16(const UINT8 *At) { return (UINT16)(At[0] | (At[1] << 8)); }
static UINT32 Read32(const UINT8 *At) { return (UINT32)Read16(At) | ((UINT32)Read16(At + 2) << 16); }
// 0x1001 becomes 0x2000, while 0x1000 and 0 stay as they are.
static UINT64 PageUp(UINT64 Value) { return (Value + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }
static UINT64 EndOf(const EFI_MEMORY_DESCRIPTOR &Entry) {
  return Entry.PhysicalStart + Entry.NumberOfPages * EFI_PAGE_SIZE;
}

// Start and End must be page-aligned, since the division drops any remainder. Each entry gets
// EFI_MEMORY_RUNTIME.
static EFI_MEMORY_DESCRIPTOR Entry(UINT32 Type, UINT64 Start, UINT64 End, UINT64 Attribute) {
  return {Type, Start, 0, (End - Start) / EFI_PAGE_SIZE, EFI_MEMORY_RUNTIME | Attribute};
}

// After a successful LayOutImage the entries cover Start to End in ascending order, without holes
// or overlaps.
typedef struct {
  UINT64 Start;
  UINT64 End;
  EFI_MEMORY_DESCRIPTOR Entries[MAX_IMAGE_ENTRIES];
  UINTN Count;
} IMAGE_LAYOUT;

// The image's pages split by its section table. FALSE (Detail says why)
// when a section does not start on a page, overlaps another, leaves the
// image or is writable and executable.
static BOOLEAN LayOutImage(const EFI_LOADED_IMAGE_PROTOCOL *Image, UINT32 Type, IMAGE_LAYOUT *Layout, Line &Detail) {
  const UINT8 *Base = (const UINT8 *)Image->ImageBase;
  const UINT64 Start = (UINT64)(UINTN)Base;
  Layout->Start = Start;
  Layout->End = Start + PageUp(Image->ImageSize);
  Layout->Count = 0;
  if ((Start & (EFI_PAGE_SIZE - 1)) != 0 || Read16(Base) != 0x5A4D) {
    Detail.Text("image at ").Hex(Start).Text(" is not a page-aligned PE image");
    return FALSE;
  }
  const UINT8 *Pe = Base + Read32(Base + 0x3C);
  const UINT8 *Optional = Pe + 24;
  UINT32 Sections = Read16(Pe + 6);
  const UINT8 *Section = Optional + Read16(Pe + 20);
  // Section alignment below a page would let code and data share one, and a page can have only one
  // set of attributes. The last test keeps Entries from overflowing.
  if (Read32(Pe) != 0x4550 || Read16(Optional) != PE32_PLUS_MAGIC || Read32(Optional + 32) % EFI_PAGE_SIZE != 0 ||
      2 * Sections + 2 > MAX_IMAGE_ENTRIES) {
    Detail.Text("image at ").Hex(Start).Text(": not PE32+, section alignment ").Hex(Read32(Optional + 32));
    return FALSE;
  }
  Detail.Text(" at ")
      .Hex(Start)
      .Text(" (")
      .Text(MemoryTypeName(Type))
      .Text(", ")
      .Dec(PageUp(Image->ImageSize) / EFI_PAGE_SIZE)
      .Text(" pages):");
  // Everything below Cursor is already described. Take a 5-page image with .text at 0x1000, size
  // 0x1800, and .data at 0x3000, size 0x200. It yields 1 page of headers, 2 of .text, 1 of .data
  // and 1 of tail.
  UINT64 Cursor = Start;
  for (UINT32 Index = 0; Index < Sections; Index++, Section += 40) {
    // The size in memory, or the raw data size where that field is zero.
    UINT32 Size = Read32(Section + 8) != 0 ? Read32(Section + 8) : Read32(Section + 16);
    UINT32 Flags = Read32(Section + 36);
    UINT64 SectionStart = Start + Read32(Section + 12);
    UINT64 SectionEnd = SectionStart + PageUp(Size);
    // A section name of 8 characters has no NUL of its own; the ninth byte ends it.
    char Name[9] = {};
    CopyBytes(Name, Section, 8);
    if (Size == 0) {
      continue;
    }
    // Comparing with Cursor also rejects sections listed out of address order.
    if ((SectionStart & (EFI_PAGE_SIZE - 1)) != 0 || SectionStart < Cursor || SectionEnd > Layout->End) {
      Detail.Text(" section ").Text(Name).Text(" at ").Hex(SectionStart).Text(" does not fit the image's pages");
      return FALSE;
    }
    BOOLEAN Code = (Flags & IMAGE_SCN_MEM_EXECUTE) != 0;
    if (Code && (Flags & IMAGE_SCN_MEM_WRITE) != 0) {
      Detail.Text(" section ").Text(Name).Text(" is writable and executable");
      return FALSE;
    }
    // Pages that belong to no section, such as the headers before the first, still need an entry;
    // they are made non-executable.
    if (SectionStart > Cursor) {
      Layout->Entries[Layout->Count++] = Entry(Type, Cursor, SectionStart, EFI_MEMORY_XP);
      Detail.Text(Cursor == Start ? " headers XP" : " gap XP");
    }
    // Code becomes read-only and stays executable. Other sections become non-executable but not
    // read-only, even those without the write flag.
    Layout->Entries[Layout->Count++] = Entry(Type, SectionStart, SectionEnd, Code ? EFI_MEMORY_RO : EFI_MEMORY_XP);
    Detail.Text(" ").Text(Name).Text(Code ? " RO+X " : " XP ").Dec(PageUp(Size) / EFI_PAGE_SIZE);
    Cursor = SectionEnd;
  }
  if (Cursor < Layout->End) {
    Layout->Entries[Layout->Count++] = Entry(Type, Cursor, Layout->End, EFI_MEMORY_XP);
    Detail.Text(" tail XP");
  }
  return TRUE;
}

// Appends the parts of Entry outside every image range.
static VOID AppendOutsideImages(EFI_MEMORY_DESCRIPTOR Piece, const IMAGE_LAYOUT *Layouts, UINTN ImageCount,
                                EFI_MEMORY_DESCRIPTOR *Out, UINTN *OutCount) {
  UINT64 Start = Piece.PhysicalStart;
  const UINT64 End = EndOf(Piece);
  // A piece from 0x10000 to 0x20000 with an image at 0x14000 to 0x18000 takes three passes: 4
  // pages are appended, the image is skipped, then 8 pages are appended. Next always lies beyond
  // Start, so the loop ends.
  while (Start < End) {
    UINT64 Stop = End;
    UINT64 Next = End;
    for (UINTN Image = 0; Image < ImageCount; Image++) {
      // Start is inside an image: append nothing and go on at the image's end. This overrides a
      // Stop set by an image looked at earlier.
      if (Layouts[Image].Start <= Start && Start < Layouts[Image].End) {
        Stop = Start;
        Next = Layouts[Image].End < End ? Layouts[Image].End : End;
        break;
      }
      // Finds the nearest image ahead, whatever order the layouts are in.
      if (Start < Layouts[Image].Start && Layouts[Image].Start < Stop) {
        Stop = Layouts[Image].Start;
        Next = Stop;
      }
    }
    if (Stop > Start) {
      // Type and attributes carry over from the firmware's entry.
      Piece.PhysicalStart = Start;
      Piece.NumberOfPages = (Stop - Start) / EFI_PAGE_SIZE;
      Out[(*OutCount)++] = Piece;
    }
    Start = Next;
  }
}

static VOID LogEntriesOver(const char *What, const EFI_MEMORY_DESCRIPTOR *Entries, UINTN Count,
                           const IMAGE_LAYOUT &Layout, const CHAR16 *Name) {
  for (UINTN Index = 0; Index < Count; Index++) {
    // Ranges that merely touch do not match. A layout still all zero, because its image failed an
    // earlier check, matches nothing.
    if (Entries[Index].PhysicalStart < Layout.End && EndOf(Entries[Index]) > Layout.Start) {
      Log(Line()
              .Text("OBSERVED memory-attributes ")
              .Text(What)
              .Text(" ")
              .Wide(Name)
              .Text(": ")
              .Hex(Entries[Index].PhysicalStart)
              .Text(" pages ")
              .Dec(Entries[Index].NumberOfPages)
              .Text(" type ")
              .Dec(Entries[Index].Type)
              .Text(" attributes ")
              .Hex(Entries[Index].Attribute));
    }
  }
}

EFI_MEMORY_ATTRIBUTES_TABLE *ReplaceMemoryAttributesTable(const LOADED_IMAGE_ENTRY *Images,
                                                          const CHAR16 *const *ImageNames, UINTN ImageCount,
                                                          Line &Detail) {
  const UINT8 *Old = (const UINT8 *)FindTable(&EFI_MEMORY_ATTRIBUTES_TABLE_GUID);
  if (Old == nullptr) {
    Detail.Text("the firmware publishes no memory attributes table");
    return nullptr;
  }
  EFI_MEMORY_ATTRIBUTES_TABLE Head;
  CopyBytes(&Head, Old, sizeof(Head));
  // Descriptors may be larger than the structure, so the table is walked by this size; a smaller
  // one could not hold the fields copied below.
  if (Head.DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Detail.Text("descriptor size ").Dec(Head.DescriptorSize);
    return nullptr;
  }
  IMAGE_LAYOUT *Layouts = (IMAGE_LAYOUT *)AllocateZeroed(ImageCount * sizeof(IMAGE_LAYOUT));
  // An image inside a firmware entry splits it in two, one more than before, and brings up to
  // MAX_IMAGE_ENTRIES of its own.
  UINTN Capacity = Head.NumberOfEntries + ImageCount * (2 + MAX_IMAGE_ENTRIES);
  // The extra byte keeps the request above zero for an empty table.
  EFI_MEMORY_DESCRIPTOR *OldEntries =
      (EFI_MEMORY_DESCRIPTOR *)AllocateZeroed(Head.NumberOfEntries * sizeof(EFI_MEMORY_DESCRIPTOR) + 1);
  EFI_MEMORY_DESCRIPTOR *Entries = (EFI_MEMORY_DESCRIPTOR *)AllocateZeroed(Capacity * sizeof(EFI_MEMORY_DESCRIPTOR));
  if (Layouts == nullptr || OldEntries == nullptr || Entries == nullptr) {
    Detail.Text("out of memory");
    return nullptr;
  }
  for (UINTN Index = 0; Index < Head.NumberOfEntries; Index++) {
    CopyBytes(&OldEntries[Index], Old + sizeof(Head) + Index * Head.DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  BOOLEAN Laid = TRUE;
  // Goes through all images even after one fails, so that each gets its own result line.
  for (UINTN Image = 0; Image < ImageCount; Image++) {
    const LOADED_IMAGE_ENTRY &Found = Images[Image];
    Line Layout;
    Layout.Wide(ImageNames[Image]);
    BOOLEAN Good = Found.Handle != nullptr;
    if (Good) {
      UINT64 Base = (UINT64)(UINTN)Found.Image->ImageBase;
      UINT32 Type = LookUpAddress(Test.BootServices, Base).Type;
      // The whole image must have one memory type because its entries share it. The order matters:
      // the headers are read only after the range has been checked.
      Good = (Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData) &&
             RangeHasType(Test.BootServices, Base, PageUp(Found.Image->ImageSize), Type) &&
             LayOutImage(Found.Image, Type, &Layouts[Image], Layout);
      LogEntriesOver("before", OldEntries, Head.NumberOfEntries, Layouts[Image], ImageNames[Image]);
      LogEntriesOver("added", Layouts[Image].Entries, Layouts[Image].Count, Layouts[Image], ImageNames[Image]);
    } else {
      Layout.Text(": not loaded");
    }
    Report("linux", Good, Layout);
    Laid = Laid && Good;
  }
  if (!Laid) {
    Detail.Text("an image could not be described");
    return nullptr;
  }
  UINTN Count = 0;
  for (UINTN Index = 0; Index < Head.NumberOfEntries; Index++) {
    AppendOutsideImages(OldEntries[Index], Layouts, ImageCount, Entries, &Count);
  }
  for (UINTN Image = 0; Image < ImageCount; Image++) {
    for (UINTN Index = 0; Index < Layouts[Image].Count; Index++) {
      Entries[Count++] = Layouts[Image].Entries[Index];
    }
  }
  // Ascending and apart, as the table must be.
  for (UINTN Index = 1; Index < Count; Index++) {
    // Insertion sort: larger starts move up one slot until Moving fits. The image entries were
    // appended at the end and find their place here.
    EFI_MEMORY_DESCRIPTOR Moving = Entries[Index];
    UINTN Slot = Index;
    for (; Slot > 0 && Entries[Slot - 1].PhysicalStart > Moving.PhysicalStart; Slot--) {
      Entries[Slot] = Entries[Slot - 1];
    }
    Entries[Slot] = Moving;
  }
  for (UINTN Index = 1; Index < Count; Index++) {
    // An entry may begin exactly where the previous one ends.
    if (EndOf(Entries[Index - 1]) > Entries[Index].PhysicalStart) {
      Detail.Text("entries overlap at ").Hex(Entries[Index].PhysicalStart);
      return nullptr;
    }
  }
  // Keeps the firmware's descriptor size. With 48 bytes per descriptor and a 40-byte structure,
  // the last 8 of each stay zero.
  UINTN Size = sizeof(Head) + Count * Head.DescriptorSize;
  UINT8 *New = nullptr;
  // This type outlives ExitBootServices, so the kernel can still read the table, and it is not
  // runtime memory, whose allocation would make the firmware rebuild the table.
  if (EFI_ERROR(Test.BootServices->AllocatePool(EfiACPIReclaimMemory, Size, (VOID **)&New))) {
    Detail.Text("no EfiACPIReclaimMemory for the table");
    return nullptr;
  }
  ZeroBytes(New, Size);
  // Saved for the message below, as the next line overwrites the count.
  const UINT32 FirmwareEntries = Head.NumberOfEntries;
  Head.NumberOfEntries = (UINT32)Count;
  CopyBytes(New, &Head, sizeof(Head));
  for (UINTN Index = 0; Index < Count; Index++) {
    CopyBytes(New + sizeof(Head) + Index * Head.DescriptorSize, &Entries[Index], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  // Installing under a GUID already in use replaces the pointer published for it.
  EFI_STATUS Status = Test.BootServices->InstallConfigurationTable(&EFI_MEMORY_ATTRIBUTES_TABLE_GUID, New);
  Detail.Text("version ")
      .Dec(Head.Version)
      .Text(", descriptor size ")
      .Dec(Head.DescriptorSize)
      .Text(", ")
      .Dec(Count)
      .Text(" entries (the firmware's table ")
      .Hex((UINT64)(UINTN)Old)
      .Text(" had ")
      .Dec(FirmwareEntries)
      .Text("), install status ")
      .Hex(Status);
  // Looks the table up again, since a success status alone does not show which one clients will
  // find.
  if (EFI_ERROR(Status) || FindTable(&EFI_MEMORY_ATTRIBUTES_TABLE_GUID) != New) {
    Detail.Text("; the new table is not the one published");
    return nullptr;
  }
  return (EFI_MEMORY_ATTRIBUTES_TABLE *)New;
}
