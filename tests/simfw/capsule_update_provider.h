// Instances of the capsule update protocol, each on its own handle. Every
// call is logged as "CapsuleUpdate.<Member>" with the instance's Id first.
#pragma once
#include <map>
#include <optional>
#include <vector>

#include "capsule_update_protocol.h"

namespace simfw {

struct CapsuleUpdateInstance {
  explicit CapsuleUpdateInstance(unsigned Id);

  CAPSULE_UPDATE_PROTOCOL Protocol;  // the installed interface
  unsigned Id;                       // 1-based, in installation order
  EFI_HANDLE Handle = nullptr;

  // Knobs: what each member answers. Stages other than 0, 3 and 9 are
  // refused with EFI_INVALID_PARAMETER.
  std::map<UINTN, EFI_STATUS> StageStatus = {{CAPSULE_UPDATE_STAGE_BEGIN, EFI_SUCCESS},
                                             {CAPSULE_UPDATE_STAGE_READY, EFI_SUCCESS},
                                             {CAPSULE_UPDATE_STAGE_DONE, EFI_SUCCESS}};
  EFI_STATUS PrepareStatus = EFI_SUCCESS;
  EFI_STATUS QueryStatus = EFI_SUCCESS;
  EFI_STATUS SubmitStatus = EFI_SUCCESS;
  // Written to QueryCapsules' two outputs whatever its status; a QuerySize
  // of nullopt leaves the size output as it was.
  std::optional<UINT64> QuerySize = 0;
  UINT64 QuerySecond = 0;

  // The capsule header pointers of each SubmitCapsules call.
  std::vector<std::vector<EFI_CAPSULE_HEADER *>> Submissions;

  EFI_STATUS SetStage(UINTN Stage) const;
  EFI_STATUS Query(UINT64 *Size, UINT64 *Second) const;
  EFI_STATUS Submit(EFI_CAPSULE_HEADER **Capsules, UINTN Count);
};

}  // namespace simfw
