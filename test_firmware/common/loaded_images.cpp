/*
 * Finds a loaded image by the end of its file name, by an address inside it or by its firmware
 * file GUID. Each search hands its own test to FindImage, which goes through the handles that
 * carry the loaded image protocol and returns the first match, or two nulls. The two name searches
 * first walk the image's device path to the media node that holds the name. What they compare is
 * read in place in that path, not copied.
 */
#include "common/loaded_images.h"

#include "common/bytes.h"
#include "tf_guids.h"

// The length is stored as two separate bytes, low byte first: 0x04, 0x01 gives 260.
static UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
}

// The body of the first media node of SubType in Path (at least MinimumLength
// bytes long with its header), or null.
static const VOID *MediaNodeBody(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 SubType, UINT16 MinimumLength) {
  // A node length counts its own 4-byte header. Anything shorter ends the walk, since a length of
  // 0 would never advance it.
  while (Path != nullptr && Path->Type != END_DEVICE_PATH_TYPE && NodeLength(Path) >= 4) {
    if (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == SubType && NodeLength(Path) >= MinimumLength) {
      return Path + 1;
    }
    Path = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Path + NodeLength(Path));
  }
  return nullptr;
}

const CHAR16 *FilePathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return (const CHAR16 *)MediaNodeBody(Path, MEDIA_FILEPATH_DP, sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

const EFI_GUID *FirmwareFileName(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return (const EFI_GUID *)MediaNodeBody(Path, MEDIA_PIWG_FW_FILE_DP,
                                         sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
}

static CHAR16 Lower(CHAR16 Character) {
  return (Character >= u'A' && Character <= u'Z') ? (CHAR16)(Character + 32) : Character;
}

// Compares the tails with ASCII case ignored: "\EFI\TEST.EFI" ends with "test.efi". An empty
// suffix matches any text.
static BOOLEAN EndsWith(const CHAR16 *Text, const CHAR16 *Suffix) {
  UINTN TextLength = WideLength(Text);
  UINTN SuffixLength = WideLength(Suffix);
  if (SuffixLength > TextLength) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < SuffixLength; Index++) {
    if (Lower(Text[TextLength - SuffixLength + Index]) != Lower(Suffix[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Calls Match on every loaded image until it answers TRUE.
template <typename Predicate>
static LOADED_IMAGE_ENTRY FindImage(EFI_BOOT_SERVICES *BootServices, Predicate Match) {
  LOADED_IMAGE_ENTRY Found = {nullptr, nullptr};
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          BootServices->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    return Found;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    // Match runs only after the lookup succeeded, so it is not handed the null Image; a handle
    // that fails is passed over.
    if (!EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) &&
        Match(Image)) {
      Found = {Handles[Index], Image};
      break;
    }
  }
  // Found holds the handle's value and the interface pointer, not a pointer into this list, so it
  // outlives the list.
  BootServices->FreePool(Handles);
  return Found;
}

LOADED_IMAGE_ENTRY FindImageByFileName(EFI_BOOT_SERVICES *BootServices, const CHAR16 *FileName) {
  return FindImage(BootServices, [FileName](EFI_LOADED_IMAGE_PROTOCOL *Image) {
    const CHAR16 *Text = FilePathText(Image->FilePath);
    return Text != nullptr && EndsWith(Text, FileName);
  });
}

LOADED_IMAGE_ENTRY FindImageContaining(EFI_BOOT_SERVICES *BootServices, UINT64 Address) {
  return FindImage(BootServices, [Address](EFI_LOADED_IMAGE_PROTOCOL *Image) {
    UINT64 Base = (UINT64)(UINTN)Image->ImageBase;
    // Comparing the offset avoids an overflow in Base + ImageSize. The end is exclusive: base
    // 0x1000 with size 0x200 takes 0x11FF but not 0x1200.
    return Address >= Base && Address - Base < Image->ImageSize;
  });
}

LOADED_IMAGE_ENTRY FindImageByFirmwareFile(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *FileName) {
  return FindImage(BootServices, [FileName](EFI_LOADED_IMAGE_PROTOCOL *Image) {
    const EFI_GUID *Name = FirmwareFileName(Image->FilePath);
    // An image whose path has no firmware file node yields null and counts as no match.
    return Name != nullptr && SameGuid(Name, FileName);
  });
}
