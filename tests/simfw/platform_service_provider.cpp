/*
 * Answers the driver's save and fetch requests for a capsule block. A call enters at InvokeEntry,
 * passes through Serve and reaches Invoke, which checks the context and lets Respond do the work,
 * call the fallback or leave the status alone. Save keeps a copy of the block in the arena for a
 * later Fetch, unless a test has set the fetch answer itself. A region set by the test comes
 * before the held block.
 */
#include "platform_service_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "service_call.h"

namespace simfw {

// Only a fetch has outputs: the block's address and size.
static OddOutputs FetchOutputs(UINTN FunctionCode, VOID *Context, UINTN ContextSize) {
  // The context is checked before it is cast, since a request with a wrong size still gets this
  // far.
  if (FunctionCode != PLATFORM_SERVICE_FETCH_CAPSULES || Context == nullptr ||
      ContextSize < sizeof(FETCH_CAPSULES_CONTEXT)) {
    return {};
  }
  auto *Fetch = static_cast<FETCH_CAPSULES_CONTEXT *>(Context);
  return {{OddOutput::NullPointer, OddOutput::ZeroSize, OddOutput::ShortSize}, [Fetch](OddOutput How) {
            if (How == OddOutput::NullPointer) Fetch->Buffer = 0;
            if (How == OddOutput::ZeroSize) Fetch->Size = 0;
            // The size is lowered by one only when above 0, as it would otherwise wrap to the
            // largest value.
            if (How == OddOutput::ShortSize && Fetch->Size > 0) Fetch->Size--;
          }};
}

static EFI_STATUS EFIAPI InvokeEntry(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK Fallback, VOID *Context,
                                     UINTN ContextSize) {
  // The protocol function gets no object pointer, so the provider is reached through the Firmware
  // that Serve hands to the callback.
  return Serve(
      {"PlatformService.Invoke",
       Availability::Always,
       {FunctionCode, Fallback, Context, ContextSize},
       CopyBytes(Context, ContextSize)},
      [&](Firmware &Fw) { return Fw.PlatformService()->Invoke(FunctionCode, Fallback, Context, ContextSize); },
      FetchOutputs(FunctionCode, Context, ContextSize));
}

PlatformServiceProvider::PlatformServiceProvider(RuntimeArena &Arena)
    : Arena(Arena), Protocol(Arena.New<PLATFORM_SERVICE_PROTOCOL>()) {
  Protocol->Invoke = InvokeEntry;
}

// A save at runtime comes after the boot-time view may have been revoked:
// the copy goes through the view that is usable now.
void PlatformServiceProvider::Hold(const std::vector<uint8_t> &Block) {
  // There is one held block at a time, and the address of the old one is no longer valid after
  // this.
  if (Held != nullptr) Arena.Free(Held);
  Held = static_cast<uint8_t *>(Arena.Allocate(Block.size()));
  // Held keeps the address the arena gave out, which is what Fetch reports; only the copy goes
  // through the usable view.
  std::copy(Block.begin(), Block.end(), Arena.Usable(Held));
  HeldSize = static_cast<UINT32>(Block.size());
}

void PlatformServiceProvider::SetFetchBlock(const std::vector<uint8_t> &Block) {
  FetchOverridden = true;
  // Fetch prefers a region, so an earlier one has to go for this block to be seen.
  Region.reset();
  Hold(Block);
}

void PlatformServiceProvider::SetFetchRegion(const void *Buffer, UINT32 Size) {
  FetchOverridden = true;
  // Only the address and size are stored, so the caller must keep the memory for as long as the
  // driver may read it.
  Region = FetchRegion{reinterpret_cast<uint64_t>(Buffer), Size};
}

void PlatformServiceProvider::Save(SAVE_CAPSULES_CONTEXT &Context) {
  const uint8_t *Block = reinterpret_cast<const uint8_t *>(Context.Buffer);
  // A null Buffer is recorded as an empty block whatever Size says, which still differs from no
  // save at all.
  SavedBlock = Block == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(Block, Block + Context.Size);
  // What is saved now is what the next boot fetches.
  if (!FetchOverridden) Hold(*SavedBlock);
}

void PlatformServiceProvider::Fetch(FETCH_CAPSULES_CONTEXT &Context) const {
  // The region is handed out unchecked, even with a null Buffer and a non-zero Size.
  if (Region) {
    Context.Size = Region->Size;
    Context.Buffer = Region->Buffer;
    return;
  }
  Context.Size = Held != nullptr ? HeldSize : 0;
  Context.Buffer = reinterpret_cast<UINT64>(Held);
}

// The three ways of answering one request; Work fills the context.
template <class Work>
static void Respond(PlatformAnswer How, PLATFORM_SERVICE_FALLBACK Fallback, VOID *Context, Work DoWork,
                    EFI_STATUS &StatusField, EFI_STATUS Status) {
  if (How == PlatformAnswer::CallFallback) {
    EXPECT_NE(Fallback, nullptr) << "platform service called without a fallback";
    // The fallback gets the context as it came, and neither the work nor the status write is done
    // here.
    if (Fallback != nullptr) Fallback(Context);
    return;
  }
  DoWork();
  // Written after the work; with LeaveUntouched the work is done but the caller's old status
  // stays.
  if (How == PlatformAnswer::Answer) StatusField = Status;
}

EFI_STATUS PlatformServiceProvider::Invoke(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK Fallback, VOID *Context,
                                           UINTN ContextSize) {
  if (FunctionCode == PLATFORM_SERVICE_SAVE_CAPSULES) {
    if (Context == nullptr || ContextSize < sizeof(SAVE_CAPSULES_CONTEXT)) return EFI_INVALID_PARAMETER;
    auto &Request = *static_cast<SAVE_CAPSULES_CONTEXT *>(Context);
    Respond(
        SaveAnswer, Fallback, Context, [&] { Save(Request); }, Request.Status, SaveStatus);
  } else if (FunctionCode == PLATFORM_SERVICE_FETCH_CAPSULES) {
    if (Context == nullptr || ContextSize < sizeof(FETCH_CAPSULES_CONTEXT)) return EFI_INVALID_PARAMETER;
    auto &Request = *static_cast<FETCH_CAPSULES_CONTEXT *>(Context);
    // Without a held block or a region the status is EFI_NOT_FOUND, whatever FetchStatus is set
    // to.
    Respond(
        FetchAnswer, Fallback, Context, [&] { Fetch(Request); }, Request.Status,
        Held != nullptr || Region ? FetchStatus : EFI_NOT_FOUND);
  } else {
    return EFI_UNSUPPORTED;
  }
  // The return value is a knob separate from the context's Status, so a call can succeed while its
  // request reports an error, or the reverse.
  return InvokeStatus;
}

}  // namespace simfw
