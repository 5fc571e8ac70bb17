// The image the build ships, a fresh copy loaded into each firmware's
// runtime memory; its linker map names the function that stands for the
// driver's code in the memory map.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_backend.h"
#include "driver_globals.h"
#include "fault_catcher.h"
#include "image/linker_map.h"
#include "runtime_image.h"

namespace simfw {
namespace {

constexpr char kCodeSymbol[] = "?IsImageInRuntimeMemory@@";

struct ShippedImage {
  PeImage Image;
  std::string Error;
  uint64_t CodeRva = 0;
};

// Read once per process; every case loads its own copy of it.
const ShippedImage &TheShippedImage() {
  static const ShippedImage Shipped = [] {
    ShippedImage Result;
    Result.Error = Result.Image.Load(SHIPPED_DRIVER_IMAGE);
    for (const MapSymbol &Symbol : ReadMapSymbols(SHIPPED_DRIVER_IMAGE ".map")) {
      if (Symbol.Name.rfind(kCodeSymbol, 0) == 0) Result.CodeRva = Symbol.Address - Result.Image.ImageBase;
    }
    if (Result.Error.empty() && Result.CodeRva == 0) Result.Error = "no IsImageInRuntimeMemory in the linker map";
    return Result;
  }();
  return Shipped;
}

class ShippedImageBackend : public DriverBackend {
 public:
  void Prepare(Firmware &fw) override {
    // The host build's globals are not this driver's: poisoned, a test that
    // reads them, or calls the host build's functions, fails instead of
    // passing on zeroes.
    std::memset(&DriverGlobals, 0xA5, sizeof(DriverGlobals));
    const ShippedImage &Shipped = TheShippedImage();
    Error = Shipped.Error.empty() ? Image.Load(fw, Shipped.Image) : Shipped.Error;
    if (!Error.empty()) {
      ADD_FAILURE() << SHIPPED_DRIVER_IMAGE << ": " << Error;
      return;
    }
    fw.memory.SetLoadedDriverImage(reinterpret_cast<uint64_t>(Image.Base()), Image.Size(),
                                   reinterpret_cast<uint64_t>(Image.Base()) + Shipped.CodeRva);
  }
  EFI_STATUS Start(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) override {
    EFI_STATUS Status = EFIERR(1);  // EFI_LOAD_ERROR
    if (!Error.empty()) return Status;
    std::optional<uint64_t> Fault = FaultIn([&] { Status = Image.CallEntry(ImageHandle, SystemTable); });
    if (Fault) ADD_FAILURE() << "the shipped image's entry faulted at 0x" << std::hex << *Fault;
    return Status;
  }

 private:
  RuntimeImage Image;
  std::string Error;
};

}  // namespace

std::unique_ptr<DriverBackend> MakeShippedImageBackend() { return std::make_unique<ShippedImageBackend>(); }

}  // namespace simfw
