/*
 * Records service calls in order and lets tests look them up by name. Add stores a call without
 * its outcome; SetStatus and SetAnswerable fill that in later through the index Add returned. Once
 * KeepTranscript has run, the same writes also reach a second list, which Clear leaves alone.
 */
#include "call_log.h"

#include <gtest/gtest.h>

namespace simfw {

EFI_GUID CallRecord::GuidArg(size_t Index) const {
  auto Found = Guids.find(Index);
  if (Found == Guids.end()) {
    ADD_FAILURE() << Name << " argument " << Index << " is no GUID";
    return EFI_GUID{};
  }
  return Found->second;
}

std::u16string CallRecord::TextArg(size_t Index) const {
  auto Found = Texts.find(Index);
  if (Found == Texts.end()) {
    ADD_FAILURE() << Name << " argument " << Index << " is no string";
    return {};
  }
  return Found->second;
}

static constexpr UINTN kMaxCopiedBytes = 64 * 1024;

std::vector<uint8_t> CopyBytes(const VOID *Address, UINTN Size) {
  if (Address == nullptr) return {};
  const uint8_t *Bytes = static_cast<const uint8_t *>(Address);
  return std::vector<uint8_t>(Bytes, Bytes + (Size < kMaxCopiedBytes ? Size : kMaxCopiedBytes));
}

size_t CallLog::Add(const std::string &Name, const std::vector<CallArg> &Args, std::vector<uint8_t> Bytes) {
  CallRecord Record;
  Record.Name = Name;
  Record.Bytes = std::move(Bytes);
  for (size_t Index = 0; Index < Args.size(); Index++) {
    Record.Args.push_back(Args[Index].Value);
    if (Args[Index].IsGuid) Record.Guids[Index] = Args[Index].Guid;
    if (Args[Index].IsText) Record.Texts[Index] = Args[Index].Text;
  }
  // KeptIndex grows in step with Records and gives each record's place in Kept. With two records
  // logged before KeepTranscript, the next Add leaves {kNotKept, kNotKept, 0}.
  if (Keeping) {
    KeptIndex.push_back(Kept.size());
    Kept.push_back(Record);
  }
  // Moved only after the copy into Kept, which would otherwise receive an emptied record.
  Records.push_back(std::move(Record));
  return Records.size() - 1;
}

void CallLog::SetStatus(size_t Index, EFI_STATUS Status) {
  Records[Index].Status = Status;
  if (Keeping && KeptIndex[Index] != kNotKept) Kept[KeptIndex[Index]].Status = Status;
}

void CallLog::SetAnswerable(size_t Index, const std::vector<OddOutput> &OddOutputs) {
  Records[Index].Answerable = true;
  Records[Index].OddOutputs = OddOutputs;
  if (Keeping && KeptIndex[Index] != kNotKept) {
    Kept[KeptIndex[Index]].Answerable = true;
    Kept[KeptIndex[Index]].OddOutputs = OddOutputs;
  }
}

void CallLog::KeepTranscript() {
  Keeping = true;
  // Earlier records stay out of Kept but still need a slot, or later indexes would not line up.
  KeptIndex.assign(Records.size(), kNotKept);
}

// Indexes handed out before this are void. Kept goes on growing: with three records in it, the
// next Add stores 3 in KeptIndex[0].
void CallLog::Clear() {
  Records.clear();
  KeptIndex.clear();
}

std::vector<CallRecord> CallLog::Named(const std::string &Name) const {
  std::vector<CallRecord> Matches;
  for (const CallRecord &Record : Records) {
    if (Record.Name == Name) Matches.push_back(Record);
  }
  return Matches;
}

size_t CallLog::Count(const std::string &Name) const { return Named(Name).size(); }

std::vector<std::string> CallLog::Names() const {
  std::vector<std::string> Result;
  for (const CallRecord &Record : Records) Result.push_back(Record.Name);
  return Result;
}

}  // namespace simfw
