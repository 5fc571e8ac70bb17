/*
 * Searches the loaded images by file name and, only when that finds nothing, by firmware file
 * GUID; How is left untouched when both searches fail.
 */
#include "test_app/driver_image.h"

#include "test_app/test_context.h"
#include "volume_guids.h"

LOADED_IMAGE_ENTRY FindCapsuleDriver(Line &How) {
  LOADED_IMAGE_ENTRY Found = FindImageByFileName(Test.BootServices, u"capsule-runtime.efi");
  if (Found.Handle != nullptr) {
    How.Text("file path ").Wide(FilePathText(Found.Image->FilePath));
    return Found;
  }
  Found = FindImageByFirmwareFile(Test.BootServices, &CAPSULE_DRIVER_FILE_GUID);
  if (Found.Handle != nullptr) {
    How.Text("firmware file ").Guid(FirmwareFileName(Found.Image->FilePath));
  }
  return Found;
}
