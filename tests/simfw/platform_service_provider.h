// The platform service that keeps the capsule block across a warm reset.
// Its interface and the block it hands back live in runtime memory.
#pragma once
#include <optional>
#include <vector>

#include "platform_service.h"
#include "runtime_arena.h"

namespace simfw {

enum class PlatformAnswer {
  Answer,          // do the work and write the status knob into Context->Status
  CallFallback,    // call the driver's Fallback(Context) instead
  LeaveUntouched,  // do the work but leave Context->Status as it was
};

class PlatformServiceProvider {
 public:
  explicit PlatformServiceProvider(RuntimeArena &Arena);

  PLATFORM_SERVICE_PROTOCOL *Interface() const { return Protocol; }
  EFI_HANDLE Handle = nullptr;

  // Knobs.
  EFI_STATUS InvokeStatus = EFI_SUCCESS;  // what Invoke returns
  PlatformAnswer SaveAnswer = PlatformAnswer::Answer;
  EFI_STATUS SaveStatus = EFI_SUCCESS;
  PlatformAnswer FetchAnswer = PlatformAnswer::Answer;
  EFI_STATUS FetchStatus = EFI_SUCCESS;  // written with a block; EFI_NOT_FOUND without one
  // Fetch answers these bytes from now on instead of the last saved block.
  void SetFetchBlock(const std::vector<uint8_t> &Block);
  // Fetch answers this Buffer and Size as they are from now on: the memory
  // is the caller's (placed against a guard page, say), and Buffer may even
  // be null with a non-zero Size.
  void SetFetchRegion(const void *Buffer, UINT32 Size);

  // The block the last save received (Context->Size bytes at Buffer).
  std::optional<std::vector<uint8_t>> SavedBlock;
  // Where fetch points the driver (0 while there is no block).
  uint64_t FetchBlockAddress() const { return Region ? Region->Buffer : reinterpret_cast<uint64_t>(Held); }

  EFI_STATUS Invoke(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK Fallback, VOID *Context, UINTN ContextSize);

 private:
  void Save(SAVE_CAPSULES_CONTEXT &Context);
  void Fetch(FETCH_CAPSULES_CONTEXT &Context) const;
  void Hold(const std::vector<uint8_t> &Block);

  RuntimeArena &Arena;
  PLATFORM_SERVICE_PROTOCOL *Protocol;
  struct FetchRegion {
    uint64_t Buffer;
    UINT32 Size;
  };
  bool FetchOverridden = false;
  std::optional<FetchRegion> Region;
  uint8_t *Held = nullptr;
  UINT32 HeldSize = 0;
};

}  // namespace simfw
