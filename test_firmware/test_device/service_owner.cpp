/*
 * Finds which loaded image holds each of the runtime table's two capsule service pointers and
 * compares it with the image loaded from DRIVER_FILE. Both lookups append to one shared Line,
 * which becomes the tail of a single PASS or FAIL report sent to both consoles.
 */
#include "common/debug_console.h"
#include "common/loaded_images.h"
#include "diag/console.h"
#include "test_device/test_device.h"

#define DRIVER_FILE u"capsule-runtime.efi"

// Appends "Name 0x... in <file> at 0x..." and answers whether the image
// holding Address is the driver's.
static BOOLEAN InDriverImage(const char *Name, const VOID *Address, Line &Detail) {
  LOADED_IMAGE_ENTRY Holder = FindImageContaining(Device.BootServices, (UINT64)(UINTN)Address);
  const CHAR16 *File = Holder.Image == nullptr ? nullptr : FilePathText(Holder.Image->FilePath);
  Detail.Text(Name).Text(" ").Hex((UINT64)(UINTN)Address);
  if (File == nullptr) {
    Detail.Text(" in no loaded image file");
    return FALSE;
  }
  Detail.Text(" in ").Wide(File).Text(" at ").Hex((UINT64)(UINTN)Holder.Image->ImageBase);
  LOADED_IMAGE_ENTRY Driver = FindImageByFileName(Device.BootServices, DRIVER_FILE);
  // A driver that is not loaded gives a null handle, which must not count as a match.
  return Driver.Handle != nullptr && Driver.Handle == Holder.Handle;
}

BOOLEAN CapsuleServicesAreTheDriver(VOID) {
  Line Detail;
  BOOLEAN Update = InDriverImage("UpdateCapsule", (const VOID *)Device.RuntimeServices->UpdateCapsule, Detail);
  Detail.Text(", ");
  // Looked up even when the first service is not the driver's, so that the report shows both
  // addresses.
  BOOLEAN Query =
      InDriverImage("QueryCapsuleCapabilities", (const VOID *)Device.RuntimeServices->QueryCapsuleCapabilities, Detail);
  Line Result;
  Result.Text("RESULT capsule-services ").Text(Update && Query ? "PASS " : "FAIL ").Text(Detail.Get());
  DebugLine(Result);
  Say(Result);
  return Update && Query;
}
