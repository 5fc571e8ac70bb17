/*
 * Loads the kernel image, gives it a command line, and hands control to it after publishing a
 * memory attributes table that covers both runtime drivers. LoadKernel does the first part and
 * leaves the image ready but not started; StartKernel reports each stage and stops at the first
 * that fails. The phase is written before the handover and cleared again on each later path that
 * returns.
 */
#include "test_app/kernel_start.h"

#include "common/bytes.h"
#include "test_app/device_paths.h"
#include "test_app/driver_image.h"
#include "test_app/memory_attributes.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

static const CHAR16 KernelPath[] = u"\\vmlinuz";

static EFI_HANDLE LoadKernel(const CHAR16 *CommandLine, Line &Detail) {
  UINTN PathSize = 0;
  EFI_HANDLE Kernel = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = FileOnOwnVolume(KernelPath, &PathSize);
  // With no source buffer given, the firmware reads the file named by Path. A path that could not
  // be built is reported as EFI_NOT_FOUND.
  EFI_STATUS Status = Path == nullptr ? EFI_NOT_FOUND
                                      : ((EFI_IMAGE_LOAD)Test.BootServices->LoadImage)(FALSE, Test.ImageHandle, Path,
                                                                                       nullptr, 0, &Kernel);
  if (!EFI_ERROR(Status)) {
    Status = Test.BootServices->HandleProtocol(Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image);
  }
  Detail.Text("kernel ").Wide(KernelPath).Text(" LoadImage status ").Hex(Status);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  // The stub reads its command line from LoadOptions (UCS-2, with the NUL).
  Image->LoadOptions = (VOID *)CommandLine;
  // Counted in bytes, NUL included: a command line of 5 characters gives 12.
  Image->LoadOptionsSize = (UINT32)((WideLength(CommandLine) + 1) * sizeof(CHAR16));
  Detail.Text(", ")
      .Dec(Image->ImageSize)
      .Text(" bytes at ")
      .Hex((UINT64)(UINTN)Image->ImageBase)
      .Text(", command line \"")
      .Wide(CommandLine)
      .Text("\"");
  return Kernel;
}

VOID StartKernel(const char *Check, const CHAR16 *CommandLine, UINT32 NextPhase) {
  Line Loaded;
  EFI_HANDLE Kernel = LoadKernel(CommandLine, Loaded);
  Report(Check, Kernel != nullptr, Loaded);
  if (Kernel == nullptr) {
    return;
  }
  // Has to happen before StartImage, which does not come back when the kernel runs.
  WritePhase(NextPhase);
  // Last before the kernel: nothing may allocate runtime memory from here
  // on, or the firmware rebuilds the table without these entries.
  static const CHAR16 *const RuntimeImages[] = {u"capsule-runtime.efi", u"platform-service.efi"};
  Line FoundBy;
  // Same order as RuntimeImages: ReplaceMemoryAttributesTable pairs names and images by index. An
  // image that was not found has a null handle and makes the replacement fail.
  const LOADED_IMAGE_ENTRY Images[] = {FindCapsuleDriver(FoundBy),
                                       FindImageByFileName(Test.BootServices, u"platform-service.efi")};
  Log(Line().Text("OBSERVED capsule-driver found by ").Text(FoundBy.Get()));
  Line Detail;
  EFI_MEMORY_ATTRIBUTES_TABLE *Table = ReplaceMemoryAttributesTable(Images, RuntimeImages, 2, Detail);
  Report(Check, Table != nullptr, Line().Text("memory attributes table replaced: ").Text(Detail.Get()));
  if (Table == nullptr) {
    // The kernel will not run, so the phase meant for afterwards must not remain.
    ClearPhase();
    return;
  }
  Log(Line().Text("OBSERVED memory-attributes-table ").Hex((UINT64)(UINTN)Table));
  Log(Line().Text("NOTE starting the kernel"));
  EFI_STATUS Status = ((EFI_IMAGE_START)Test.BootServices->StartImage)(Kernel, nullptr, nullptr);
  // Reached only when the kernel failed to start or gave up, hence a failed result whatever the
  // status says.
  ClearPhase();
  Report(Check, FALSE, Line().Text("the kernel returned, status ").Hex(Status));
}
