// SMM communication with a lock box behind it. Only restore requests are
// understood; entries are saved by the test.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "guid_util.h"
#include "smm_communication.h"

namespace simfw {

struct LockBoxEntry {
  std::vector<uint8_t> Bytes;
  uint64_t SavedFrom;  // where a restore in place writes them back
};

// How the lock box answers a restore request.
struct LockBoxAnswer {
  enum Kind { Serve, Refuse, Fixed, Ignore };
  Kind How = Serve;
  EFI_STATUS Status = EFI_SUCCESS;  // Refuse: the ReturnStatus written
  UINT64 Length = 0;                // Fixed: the Length written back
  std::vector<uint8_t> Contents;    // Fixed: copied to a non-zero Buffer as is

  static LockBoxAnswer Refusing(EFI_STATUS Status) { return {Refuse, Status, 0, {}}; }
  static LockBoxAnswer Answering(UINT64 Length, std::vector<uint8_t> Contents) {
    return {Fixed, EFI_SUCCESS, Length, std::move(Contents)};
  }
  static LockBoxAnswer Ignoring() { return {Ignore, EFI_SUCCESS, 0, {}}; }
};

class LockBoxProvider {
 public:
  LockBoxProvider();

  EFI_SMM_COMMUNICATION_PROTOCOL Protocol;  // the installed interface
  EFI_HANDLE Handle = nullptr;

  // Keeps Length bytes from From under Guid, and From itself.
  void Save(const EFI_GUID &Guid, const void *From, size_t Length);
  std::map<EFI_GUID, LockBoxEntry> Entries;

  // Knobs: the answer for every GUID, and per GUID over it.
  LockBoxAnswer DefaultAnswer;
  std::map<EFI_GUID, LockBoxAnswer> Answers;

  EFI_STATUS Communicate(VOID *CommBuffer, UINTN *CommSize) const;

 private:
  void Restore(LOCK_BOX_RESTORE_MESSAGE &Message) const;
  const LockBoxAnswer &AnswerFor(const EFI_GUID &Guid) const;
};

}  // namespace simfw
