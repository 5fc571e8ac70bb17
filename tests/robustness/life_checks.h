// The judgements a whole life makes at its moments, each from what the
// firmware and the peers saw: the call log, memory, events, tables.
#pragma once
#include <optional>
#include <vector>

#include "simfw/firmware.h"
#include "whole_life.h"

namespace robustness {

// What the firmware held before an entry.
struct BootBaseline {
  std::vector<simfw::Allocation> Allocations;
  std::vector<EFI_EVENT> OpenEvents;
  size_t CapsuleArchHandles;
  uint64_t UpdateCapsule;  // the runtime services table's entries
  uint64_t QueryCapsuleCapabilities;
};
BootBaseline TakeBaseline(const simfw::Firmware &Fw);

// The calls logged from now on: one service call's share of the log.
struct CallWindow {
  size_t Begin;
};
CallWindow OpenWindow(const simfw::Firmware &Fw);

// A successful immediate set: the DXE core accepted a volume of exactly
// Body and dispatched.
void CheckVolumeHandedOver(const simfw::Firmware &Fw, CallWindow Window, const std::vector<uint8_t> &Body,
                           std::vector<Finding> &Findings);
// An instance took the set: its SubmitCapsules of this array succeeded and
// so did its closing stage after it.
bool TakenByUpdateInstance(const simfw::Firmware &Fw, CallWindow Window, const simfw::CapsuleUpdateInstance &Update,
                           const std::vector<EFI_CAPSULE_HEADER *> &Array);
// The platform service accepted a save in the window.
bool SaveAcceptedIn(const simfw::Firmware &Fw, CallWindow Window);

// At boot time, only what the design keeps: the persist buffer, the
// long-mode areas, copies offered to the DXE core and, with Tables, the
// pages of installed tables; nothing of the firmware's freed. A release
// the bad answer refused (InjectedAt) leaves its memory to the firmware.
void CheckNothingLeftBehind(const simfw::Firmware &Fw, const BootBaseline &Before, bool Tables,
                            std::optional<size_t> InjectedAt, std::vector<Finding> &Findings);
// A failed entry leaves no event, service entry, protocol or memory of its
// own but the long-mode areas.
void CheckEntryUndone(const simfw::Firmware &Fw, const BootBaseline &Before, std::vector<Finding> &Findings);
// No event closed twice; an event whose registration was refused, or whose
// one-shot work is done, is closed unless the bad answer refused its close.
void CheckEvents(const simfw::Firmware &Fw, std::optional<size_t> InjectedAt, std::vector<Finding> &Findings);
// Every FreePool, FreePages, CloseEvent, SignalEvent and
// RegisterProtocolNotify names something the driver holds: none is refused
// unless the refusal was the bad answer itself.
void CheckNamedHandles(const simfw::Firmware &Fw, std::optional<size_t> InjectedAt, std::vector<Finding> &Findings);
// The tables under Guids after ready-to-boot are runs of the kept block,
// each whole; none for a GUID it does not hold.
void CheckPublishedOnlyWhatWasKept(const simfw::Firmware &Fw, const std::optional<std::vector<uint8_t>> &Kept,
                                   const std::vector<EFI_GUID> &Guids, std::vector<Finding> &Findings);

}  // namespace robustness
