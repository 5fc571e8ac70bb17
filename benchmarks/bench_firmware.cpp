/*
 * Stands in for firmware by filling a boot services table and a platform service with local
 * functions and hanging both on DriverGlobals, so that driver code under a benchmark calls back
 * into this state. Install comes first: it maps the pool and clears every record, including a
 * block given to KeepBlock earlier. The state is plain variables without locking, so one thread at
 * a time may use it.
 */
#include "bench_firmware.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "driver_globals.h"

namespace bench_firmware {
namespace {

// Enough for the largest republication (a full block plus one group-table
// header per capsule) with room to spare.
constexpr size_t kPoolPages = 256;

EFI_BOOT_SERVICES BootServices;
PLATFORM_SERVICE_PROTOCOL PlatformService;
uint8_t *Pool;
size_t PoolUsed;

struct {
  EFI_GUID Guid;
  VOID *Table;
} Tables[64];
size_t TableCount;

const void *KeptBuffer;
uint32_t KeptSize;
const void *LastSavedBuffer;
uint32_t LastSavedSize;

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  // PoolUsed never exceeds kPoolPages, so the subtraction cannot wrap. With 250 pages used, a
  // request for 7 is refused and one for 6 fits.
  if (Type != AllocateAnyPages || Pages > kPoolPages - PoolUsed) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Pool + PoolUsed * EFI_PAGE_SIZE);
  PoolUsed += Pages;
  return EFI_SUCCESS;
}

// Only the last allocation goes back to the pool; the rest waits for a reset.
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  // After allocations of 3 and 2 pages, freeing the 2 matches page 3 and PoolUsed drops to 3.
  // Freeing the 3 first compares page 0 with page 2 and changes nothing.
  if (Pages <= PoolUsed && Memory == reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Pool + (PoolUsed - Pages) * EFI_PAGE_SIZE)) {
    PoolUsed -= Pages;
  }
  return EFI_SUCCESS;
}

// Replaces the entry of the same GUID, as the real service does.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  for (size_t Index = 0; Index < TableCount; Index++) {
    if (GuidsEqual(&Tables[Index].Guid, Guid)) {
      // TableCount stays put, so iterations that install the same GUIDs again never fill the
      // array.
      Tables[Index].Table = Table;
      return EFI_SUCCESS;
    }
  }
  if (TableCount == sizeof(Tables) / sizeof(Tables[0])) {
    return EFI_OUT_OF_RESOURCES;
  }
  Tables[TableCount].Guid = *Guid;
  Tables[TableCount].Table = Table;
  TableCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Invoke(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK, VOID *Context, UINTN) {
  if (FunctionCode == PLATFORM_SERVICE_SAVE_CAPSULES) {
    SAVE_CAPSULES_CONTEXT *Save = static_cast<SAVE_CAPSULES_CONTEXT *>(Context);
    // Only the address and size are recorded, so the caller's buffer must stay intact until
    // SavedBuffer's reader is done.
    LastSavedBuffer = reinterpret_cast<const void *>(Save->Buffer);
    LastSavedSize = Save->Size;
    Save->Status = EFI_SUCCESS;
  } else if (FunctionCode == PLATFORM_SERVICE_FETCH_CAPSULES) {
    FETCH_CAPSULES_CONTEXT *Fetch = static_cast<FETCH_CAPSULES_CONTEXT *>(Context);
    Fetch->Size = KeptSize;
    Fetch->Buffer = reinterpret_cast<UINT64>(KeptBuffer);
    // A kept size of zero stands for no block.
    Fetch->Status = KeptSize != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

}  // namespace

void Install() {
  if (Pool == nullptr) {
    void *Memory = mmap(nullptr, kPoolPages * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) {
      abort();
    }
    Pool = static_cast<uint8_t *>(Memory);
    // Anonymous memory already reads as zero; writing it has the pages backed now, not by faults
    // inside a timed loop.
    memset(Pool, 0, kPoolPages * EFI_PAGE_SIZE);
  }
  memset(&BootServices, 0, sizeof(BootServices));
  BootServices.AllocatePages = AllocatePages;
  BootServices.FreePages = FreePages;
  BootServices.InstallConfigurationTable = InstallConfigurationTable;
  PlatformService.Invoke = Invoke;
  // Must precede the assignments below, which it would otherwise wipe.
  memset(&DriverGlobals, 0, sizeof(DriverGlobals));
  DriverGlobals.BootServices = &BootServices;
  DriverGlobals.PlatformService = &PlatformService;
  PoolUsed = 0;
  TableCount = 0;
  KeptBuffer = nullptr;
  KeptSize = 0;
  LastSavedBuffer = nullptr;
  LastSavedSize = 0;
}

// Page contents and Tables stay, so the next allocations overwrite tables still listed there.
void ResetPagePool() { PoolUsed = 0; }
uint8_t *PagePoolStart() { return Pool; }

void KeepBlock(const void *Buffer, uint32_t Size) {
  KeptBuffer = Buffer;
  KeptSize = Size;
}

const void *SavedBuffer() { return LastSavedBuffer; }
uint32_t SavedSize() { return LastSavedSize; }

size_t InstalledTableCount() { return TableCount; }
const CAPSULE_GROUP_TABLE *InstalledTable(size_t Index) {
  return static_cast<const CAPSULE_GROUP_TABLE *>(Tables[Index].Table);
}

}  // namespace bench_firmware
