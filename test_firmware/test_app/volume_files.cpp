/*
 * Reads a whole file from the volume the application was loaded from, going from the image's
 * device handle to its file system, then to the root directory and the file.
 */
#include "test_app/volume_files.h"

#include "test_app/test_context.h"
#include "tf_guids.h"

static EFI_FILE_PROTOCOL *OpenOwnVolume(VOID) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  // Each call uses the pointer the one before it filled in, so the order matters and the first
  // failure ends the chain.
  if (EFI_ERROR(Test.BootServices->HandleProtocol(Test.ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Self)) ||
      EFI_ERROR(Test.BootServices->HandleProtocol(Self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                  (VOID **)&FileSystem)) ||
      EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
    return nullptr;
  }
  return Root;
}

static VOID *ReadWhole(EFI_FILE_PROTOCOL *File, UINTN *Size) {
  UINT64 End = 0;
  if (EFI_ERROR(File->SetPosition(File, EFI_FILE_POSITION_END)) || EFI_ERROR(File->GetPosition(File, &End)) ||
      EFI_ERROR(File->SetPosition(File, 0))) {
    return nullptr;
  }
  // The extra zero byte terminates text and keeps the request above 0 for an empty file. A 5-byte
  // file takes 6 bytes, and *Size still says 5.
  VOID *Buffer = AllocateZeroed(End + 1);
  UINTN Read = End;
  if (Buffer == nullptr || EFI_ERROR(File->Read(File, &Read, Buffer)) || Read != End) {
    return nullptr;
  }
  *Size = Read;
  return Buffer;
}

VOID *ReadFileOnOwnVolume(const CHAR16 *Path, UINTN *Size) {
  EFI_FILE_PROTOCOL *Root = OpenOwnVolume();
  EFI_FILE_PROTOCOL *File = nullptr;
  if (Root == nullptr) {
    return nullptr;
  }
  VOID *Contents = nullptr;
  if (!EFI_ERROR(Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0))) {
    Contents = ReadWhole(File, Size);
    File->Close(File);
  }
  Root->Close(Root);
  return Contents;
}
