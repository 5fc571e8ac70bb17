/*
 * Provides the protocol's four members as static functions and routes each call to the instance it
 * was made on. An entry logs the call through Serve, and its work looks up the instance whose
 * Protocol sits at the address This. The instance then answers from its knobs, and Submit also
 * records what it was given. Because the lookup compares addresses, an instance must not move once
 * its Protocol is installed.
 */
#include "capsule_update_provider.h"

#include <gtest/gtest.h>

#include "service_call.h"

namespace simfw {

// Runs Work on the instance This names; an unknown This fails the test.
template <class Work>
static EFI_STATUS WithInstance(Firmware &Fw, const CAPSULE_UPDATE_PROTOCOL *This, Work DoWork) {
  CapsuleUpdateInstance *Instance = Fw.CapsuleUpdateFor(This);
  if (Instance == nullptr) {
    ADD_FAILURE() << "capsule update call with an unknown This";
    return EFI_INVALID_PARAMETER;
  }
  return DoWork(*Instance);
}

// The Id stands in for This in the log: it tells instances apart plainly.
static unsigned IdOf(const CAPSULE_UPDATE_PROTOCOL *This) {
  CapsuleUpdateInstance *Instance = Firmware::Current().CapsuleUpdateFor(This);
  // Ids start at 1, so 0 in the log marks a This that matches no instance. The failure itself is
  // reported by WithInstance when the work runs.
  return Instance != nullptr ? Instance->Id : 0;
}

static EFI_STATUS EFIAPI SetStageEntry(CAPSULE_UPDATE_PROTOCOL *This, UINTN Stage) {
  return Serve({"CapsuleUpdate.SetStage", Availability::BootTime, {IdOf(This), Stage}}, [&](Firmware &Fw) {
    return WithInstance(Fw, This, [&](auto &Instance) { return Instance.SetStage(Stage); });
  });
}

static EFI_STATUS EFIAPI PrepareEntry(CAPSULE_UPDATE_PROTOCOL *This) {
  return Serve({"CapsuleUpdate.Prepare", Availability::BootTime, {IdOf(This)}}, [&](Firmware &Fw) {
    return WithInstance(Fw, This, [](auto &Instance) { return Instance.PrepareStatus; });
  });
}

static EFI_STATUS EFIAPI QueryCapsulesEntry(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **Capsules, UINTN Count,
                                            UINT64 *Size, UINT64 *Second) {
  return Serve({"CapsuleUpdate.QueryCapsules", Availability::BootTime, {IdOf(This), Capsules, Count, Size, Second}},
               [&](Firmware &Fw) {
                 return WithInstance(Fw, This, [&](auto &Instance) { return Instance.Query(Size, Second); });
               },
               {{OddOutput::ZeroSize}, [&](OddOutput) {
                  // Replaces whatever Query left in the size; the second output keeps its value.
                  if (Size != nullptr) *Size = 0;
                }});
}

static EFI_STATUS EFIAPI SubmitCapsulesEntry(CAPSULE_UPDATE_PROTOCOL *This, EFI_CAPSULE_HEADER **Capsules,
                                             UINTN Count) {
  return Serve({"CapsuleUpdate.SubmitCapsules", Availability::BootTime, {IdOf(This), Capsules, Count}},
               [&](Firmware &Fw) {
                 return WithInstance(Fw, This, [&](auto &Instance) { return Instance.Submit(Capsules, Count); });
               });
}

CapsuleUpdateInstance::CapsuleUpdateInstance(unsigned Id) : Protocol{}, Id(Id) {
  Protocol.SetStage = SetStageEntry;
  Protocol.Prepare = PrepareEntry;
  Protocol.QueryCapsules = QueryCapsulesEntry;
  Protocol.SubmitCapsules = SubmitCapsulesEntry;
}

EFI_STATUS CapsuleUpdateInstance::SetStage(UINTN Stage) const {
  auto Found = StageStatus.find(Stage);
  // A stage missing from the map is refused, so a test can allow another stage by adding it or
  // forbid one by erasing it.
  return Found == StageStatus.end() ? EFI_INVALID_PARAMETER : Found->second;
}

EFI_STATUS CapsuleUpdateInstance::Query(UINT64 *Size, UINT64 *Second) const {
  if (Size != nullptr && QuerySize) *Size = *QuerySize;
  if (Second != nullptr) *Second = QuerySecond;
  return QueryStatus;
}

EFI_STATUS CapsuleUpdateInstance::Submit(EFI_CAPSULE_HEADER **Capsules, UINTN Count) {
  // A null array gives an empty range whatever Count says, so the call still adds a submission,
  // with no entries. Only the pointers are copied, not the capsules, and the entry stays even when
  // SubmitStatus is an error.
  Submissions.emplace_back(Capsules, Capsules + (Capsules != nullptr ? Count : 0));
  return SubmitStatus;
}

}  // namespace simfw
