// Every service call the driver makes, in order, with its arguments.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "efi_base.h"
#include "failure_rules.h"

namespace simfw {

// One logged argument. Pointers become integers; a GUID or a CHAR16 string
// behind a pointer is also copied at call time, since it may not outlive it.
struct CallArg {
  template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  CallArg(T Integer) : Value(static_cast<uint64_t>(Integer)) {}
  template <class T>
  CallArg(T *Pointer) : Value(reinterpret_cast<uint64_t>(Pointer)) {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, EFI_GUID>) {
      IsGuid = Pointer != nullptr;
      // Callers may hand over an unaligned GUID: copy it as bytes.
      if (IsGuid) std::memcpy(&Guid, reinterpret_cast<const unsigned char *>(Pointer), sizeof(Guid));
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, CHAR16>) {
      IsText = Pointer != nullptr;
      if (IsText) Text = Pointer;
    }
  }
  CallArg(std::nullptr_t) {}

  uint64_t Value = 0;
  bool IsGuid = false;
  EFI_GUID Guid = {};
  bool IsText = false;
  std::u16string Text;
};

struct CallRecord {
  std::string Name;
  std::vector<uint64_t> Args;
  // Extra bytes a service captured: the platform service context, the SMM
  // message, a firmware volume.
  std::vector<uint8_t> Bytes;
  EFI_STATUS Status = EFI_SUCCESS;  // what the service returned
  // Whether a failure rule can change the answer (the service returns a
  // status), and the odd outputs this call could have answered.
  bool Answerable = false;
  std::vector<OddOutput> OddOutputs;

  // The GUID behind argument Index as it was at call time (fails the test
  // when that argument was no GUID pointer).
  EFI_GUID GuidArg(size_t Index) const;
  // The CHAR16 string behind argument Index at call time.
  std::u16string TextArg(size_t Index) const;

  std::map<size_t, EFI_GUID> Guids;
  std::map<size_t, std::u16string> Texts;
};

// Size bytes at Address (at most 64 KiB; none for a null Address), for a
// record's Bytes.
std::vector<uint8_t> CopyBytes(const VOID *Address, UINTN Size);

class CallLog {
 public:
  // Appends a record and returns its index (stable while nested calls run).
  size_t Add(const std::string &Name, const std::vector<CallArg> &Args, std::vector<uint8_t> Bytes = {});
  void SetStatus(size_t Index, EFI_STATUS Status);
  void SetAnswerable(size_t Index, const std::vector<OddOutput> &OddOutputs);

  const std::vector<CallRecord> &All() const { return Records; }
  std::vector<CallRecord> Named(const std::string &Name) const;
  size_t Count(const std::string &Name) const;
  // The service names in call order, handy for EXPECT_THAT sequences.
  std::vector<std::string> Names() const;
  void Clear();

  // Every record from now on, kept whatever Clear drops: the whole run, to
  // compare with another run's.
  void KeepTranscript();
  const std::vector<CallRecord> &Transcript() const { return Kept; }

 private:
  std::vector<CallRecord> Records;
  bool Keeping = false;
  std::vector<CallRecord> Kept;
  std::vector<size_t> KeptIndex;  // of each record in Kept, kNotKept for earlier ones
  static constexpr size_t kNotKept = SIZE_MAX;
};

}  // namespace simfw
