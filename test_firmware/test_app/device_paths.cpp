/*
 * Builds a full device path for a file by taking the path of the device this application was
 * loaded from, cutting its end node off and appending a file-path node and a new end node. Sizes
 * are worked out first, so one allocation holds all three parts.
 */
#include "test_app/device_paths.h"

#include "common/bytes.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

// Steps from node to node by the 16-bit length in each header and stops at the first end node,
// which is not counted. The path must therefore have one.
static UINTN PathSizeWithoutEnd(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = (const UINT8 *)Path;
  while (Path->Type != END_DEVICE_PATH_TYPE) {
    Path = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Path + (Path->Length[0] | (Path->Length[1] << 8)));
  }
  return (UINTN)((const UINT8 *)Path - Start);
}

// Writes the four header bytes singly, low length byte first, so Node need not be aligned. Length
// counts the header too and must fit in 16 bits.
static VOID SetNode(EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node->Type = Type;
  Node->SubType = SubType;
  Node->Length[0] = (UINT8)Length;
  Node->Length[1] = (UINT8)(Length >> 8);
}

EFI_DEVICE_PATH_PROTOCOL *FileOnOwnVolume(const CHAR16 *FilePath, UINTN *PathSize) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  if (EFI_ERROR(Test.BootServices->HandleProtocol(Test.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self)) ||
      EFI_ERROR(
          Test.BootServices->HandleProtocol(Self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Volume))) {
    return nullptr;
  }
  UINTN VolumeSize = PathSizeWithoutEnd(Volume);
  // In bytes, with the NUL: u"\\vmlinuz" has 8 characters, so 18 bytes, and its node takes 4 + 18
  // = 22.
  UINTN NameSize = (WideLength(FilePath) + 1) * sizeof(CHAR16);
  UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  *PathSize = VolumeSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINT8 *Path = (UINT8 *)AllocateZeroed(*PathSize);
  if (Path == nullptr) {
    return nullptr;
  }
  CopyBytes(Path, Volume, VolumeSize);
  EFI_DEVICE_PATH_PROTOCOL *FileNode = (EFI_DEVICE_PATH_PROTOCOL *)(Path + VolumeSize);
  SetNode(FileNode, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNodeSize);
  CopyBytes(FileNode + 1, FilePath, NameSize);
  SetNode((EFI_DEVICE_PATH_PROTOCOL *)(Path + VolumeSize + FileNodeSize), END_DEVICE_PATH_TYPE,
          END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}
