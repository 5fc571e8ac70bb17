// The entry's steps without which the driver cannot work: the call that
// makes each (its Nth of that service, counted from before the entry, with
// the image in runtime memory) and what the entry answers when the call
// fails. The failed-entry tests and the whole-life sweep both read this one
// table.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "efi_base.h"

namespace entry_steps {

struct RequiredEntryStep {
  const char *Name;
  const char *Service;
  unsigned Nth;
  // The entry's status when the call fails; nullopt: the call's own status.
  std::optional<EFI_STATUS> EntryAnswer;
  bool AfterPersistBuffer;  // the persist buffer is allocated before the step
  // Whether the step needs what the call hands back (an event, a buffer):
  // success with a null one fails the entry with EFI_OUT_OF_RESOURCES.
  bool NeedsOutput;
};

// EFI_OUT_OF_RESOURCES, as published.
constexpr EFI_STATUS kOutOfResources = 0x8000000000000009ULL;

// The event groups are created in this order: virtual-address change, exit
// boot services, the persist buffer's conversion, ready-to-boot; the pools
// asked for are the memory map's, then the persist buffer's.
inline const std::vector<RequiredEntryStep> &RequiredEntrySteps() {
  static const std::vector<RequiredEntryStep> Steps = {
      {"VirtualAddressChangeGroupEvent", "CreateEventEx", 1, kOutOfResources, false, true},
      {"ExitBootServicesGroupEvent", "CreateEventEx", 2, kOutOfResources, false, true},
      // The new handle is needed only to undo a failed entry.
      {"ArchProtocolInstall", "InstallMultipleProtocolInterfaces", 1, std::nullopt, false, false},
      {"PersistBufferAddressChangeEvent", "CreateEventEx", 3, std::nullopt, false, true},
      {"PersistBufferPool", "AllocatePool", 2, kOutOfResources, false, true},
      {"ReadyToBootEvent", "CreateEventEx", 4, std::nullopt, true, true},
  };
  return Steps;
}

// The step the Nth call of Service makes, if it is a required one.
inline const RequiredEntryStep *RequiredStepAt(const std::string &Service, unsigned Nth) {
  for (const RequiredEntryStep &Step : RequiredEntrySteps()) {
    if (Service == Step.Service && Nth == Step.Nth) return &Step;
  }
  return nullptr;
}

}  // namespace entry_steps
