/*
 * Models events and task priority levels. Signalling marks an event pending and stamps its place
 * in the queue; the dispatcher then runs the pending notifications whose level is above the
 * current one, and the rest wait until Restore lowers it. Closed events are only marked and stay
 * in the list, so a handle, which is the event's address, is not reused and a stale one is
 * refused.
 */
#include "events.h"

#include <gtest/gtest.h>

#include "guid_util.h"
#include "guids.h"

namespace simfw {

static constexpr UINT32 kPlainTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// The group the two signal types stand for, or none.
static std::optional<EFI_GUID> TypeGroup(UINT32 Type) {
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) return EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  return std::nullopt;
}

static bool IsValidType(UINT32 Type) {
  // Accepted before the mask test because these types carry bits outside it:
  // EVT_SIGNAL_EXIT_BOOT_SERVICES is 0x201, and bit 0 is not a plain type bit.
  if (TypeGroup(Type)) return true;
  return (Type & ~kPlainTypeBits) == 0 &&
         (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

static bool HasNotification(UINT32 Type) { return (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0; }

EFI_STATUS Events::Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                          const EFI_GUID *Group, EFI_EVENT *Handle) {
  std::optional<EFI_GUID> TypeGroupGuid = TypeGroup(Type);
  if (Handle == nullptr || !IsValidType(Type) || (TypeGroupGuid && Group != nullptr)) return EFI_INVALID_PARAMETER;
  // Both bounds are exclusive: with TPL_APPLICATION at 4 and TPL_HIGH_LEVEL at 31, levels 5 to 30
  // pass. Events without a notification skip this check.
  if (HasNotification(Type) && (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Created = std::make_unique<Event>();
  // The event is held by unique_ptr, so the address used as its handle stays the same when the
  // list grows.
  Created->Info = {Created.get(), Type, NotifyTpl, Notify, Context, TypeGroupGuid};
  if (Group != nullptr) Created->Info.Group = ReadGuid(Group);
  *Handle = Created.get();
  All.push_back(std::move(Created));
  return EFI_SUCCESS;
}

Events::Event *Events::Find(EFI_EVENT Handle) const {
  for (const auto &Each : All) {
    if (Each.get() == Handle && Each->Open) return Each.get();
  }
  return nullptr;
}

EFI_STATUS Events::Signal(EFI_EVENT Handle) {
  Event *Target = Find(Handle);
  if (Target == nullptr) return EFI_INVALID_PARAMETER;
  if (Target->Info.Group) {
    SignalGroup(*Target->Info.Group);
  } else {
    Queue(*Target);
    DispatchAboveCurrentTpl();
  }
  return EFI_SUCCESS;
}

void Events::SignalGroup(const EFI_GUID &Group) {
  for (const auto &Each : All) {
    if (Each->Open && Each->Info.Group && *Each->Info.Group == Group) Queue(*Each);
  }
  DispatchAboveCurrentTpl();
}

void Events::Queue(Event &Target) {
  // An event already pending keeps its first place in the queue, so two signals before a dispatch
  // give one notification.
  if ((Target.Info.Type & EVT_NOTIFY_SIGNAL) == 0 || Target.Pending) return;
  Target.Pending = true;
  Target.QueuedAt = QueueCounter++;
}

// Highest TPL first, and in signalling order within a level.
void Events::DispatchAboveCurrentTpl() {
  // Each round scans the whole list again, because a notification may create, signal or close
  // events. Run is called only after the scan has ended, so a list that grows meanwhile breaks no
  // iterator.
  for (;;) {
    Event *Next = nullptr;
    for (const auto &Each : All) {
      if (!Each->Open || !Each->Pending || Each->Info.NotifyTpl <= Tpl) continue;
      if (Next == nullptr || Each->Info.NotifyTpl > Next->Info.NotifyTpl ||
          (Each->Info.NotifyTpl == Next->Info.NotifyTpl && Each->QueuedAt < Next->QueuedAt)) {
        Next = Each.get();
      }
    }
    if (Next == nullptr) return;
    Next->Pending = false;
    Run(*Next);
  }
}

// Runs the notification at its own level, so a dispatch nested inside it reaches only higher
// levels. The saved level is put back even when the notification returned at a wrong one.
void Events::Run(Event &Target) {
  EFI_TPL Saved = Tpl;
  Tpl = Target.Info.NotifyTpl;
  Target.Info.Notify(Target.Info.Handle, const_cast<VOID *>(Target.Info.Context));
  if (Tpl != Target.Info.NotifyTpl) ADD_FAILURE() << "a notification returned at TPL " << Tpl;
  Tpl = Saved;
}

void Events::RunNow(EFI_EVENT Handle) {
  Event *Target = Find(Handle);
  if (Target != nullptr && (Target->Info.Type & EVT_NOTIFY_SIGNAL) != 0) {
    // This path ignores the current level, and clearing the flag keeps a queued signal from
    // running the notification a second time.
    Target->Pending = false;
    Run(*Target);
  }
}

EFI_STATUS Events::Close(EFI_EVENT Handle) {
  Event *Target = Find(Handle);
  if (Target == nullptr) return EFI_INVALID_PARAMETER;
  // The event is not erased, since a notification may close its own event and Run still reads Info
  // after it returns.
  Target->Open = false;
  Target->Pending = false;
  return EFI_SUCCESS;
}

EFI_TPL Events::Raise(EFI_TPL NewTpl) {
  EFI_TPL Old = Tpl;
  if (NewTpl < Tpl || NewTpl > TPL_HIGH_LEVEL) ADD_FAILURE() << "RaiseTPL from " << Tpl << " to " << NewTpl;
  Tpl = NewTpl;
  return Old;
}

void Events::Restore(EFI_TPL OldTpl) {
  if (OldTpl > Tpl) ADD_FAILURE() << "RestoreTPL from " << Tpl << " up to " << OldTpl;
  Tpl = OldTpl;
  DispatchAboveCurrentTpl();
}

std::optional<EventInfo> Events::Info(EFI_EVENT Handle) const {
  const Event *Target = Find(Handle);
  if (Target == nullptr) return std::nullopt;
  return Target->Info;
}

std::vector<EventInfo> Events::OpenEvents() const {
  std::vector<EventInfo> Result;
  for (const auto &Each : All) {
    if (Each->Open) Result.push_back(Each->Info);
  }
  return Result;
}

std::vector<EventInfo> Events::GroupMembers(const EFI_GUID &Group) const {
  std::vector<EventInfo> Result;
  for (const EventInfo &Each : OpenEvents()) {
    if (Each.Group && *Each.Group == Group) Result.push_back(Each);
  }
  return Result;
}

}  // namespace simfw
