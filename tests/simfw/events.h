// Events, event groups and the task priority level. A signalled notification
// runs at once when its TPL is above the current one, else when the TPL drops
// below it; while it runs, the current TPL is its own.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "efi_base.h"

// The levels and event types the driver never uses, which the events check
// callers against.
#define TPL_APPLICATION 4
#define TPL_HIGH_LEVEL 31
#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U

namespace simfw {

struct EventInfo {
  EFI_EVENT Handle;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  const VOID *Context;
  std::optional<EFI_GUID> Group;  // also set for the two signal types
};

class Events {
 public:
  EFI_STATUS Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context, const EFI_GUID *Group,
                    EFI_EVENT *Event);
  // Signalling a member of a group signals the whole group.
  EFI_STATUS Signal(EFI_EVENT Event);
  EFI_STATUS Close(EFI_EVENT Event);
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  EFI_TPL CurrentTpl() const { return Tpl; }

  // What the firmware itself does: signal a group, or run one notification
  // now at its own TPL (the address switch runs them in a chosen order).
  void SignalGroup(const EFI_GUID &Group);
  void RunNow(EFI_EVENT Event);

  // What a failed CreateEvent or CreateEventEx leaves in its output: nothing
  // by default, or Handle, as a firmware may scribble there on failure.
  void WriteOnFailedCreate(EFI_EVENT Handle) { FailedCreateOutput = Handle; }
  std::optional<EFI_EVENT> FailedCreateOutput;

  bool IsOpen(EFI_EVENT Event) const { return Find(Event) != nullptr; }
  std::optional<EventInfo> Info(EFI_EVENT Event) const;
  // Open events in creation order, all of them or one group's.
  std::vector<EventInfo> OpenEvents() const;
  std::vector<EventInfo> GroupMembers(const EFI_GUID &Group) const;

 private:
  struct Event {
    EventInfo Info;
    bool Open = true;
    bool Pending = false;
    uint64_t QueuedAt = 0;
  };
  Event *Find(EFI_EVENT Handle) const;
  void Queue(Event &Target);
  void DispatchAboveCurrentTpl();
  void Run(Event &Target);

  // Records live as long as the firmware, so a closed handle never matches
  // a later event.
  std::vector<std::unique_ptr<Event>> All;
  EFI_TPL Tpl = TPL_APPLICATION;
  uint64_t QueueCounter = 0;
};

}  // namespace simfw
