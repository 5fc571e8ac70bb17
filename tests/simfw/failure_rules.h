// Failure injection: a service answers a chosen status on its Nth call, or on
// every call, without doing its work; or it does its work and then answers a
// chosen status in place of its own (a warning: done, with news to report);
// or it answers success with one of its outputs odd.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi_base.h"

namespace simfw {

// An output a call hands back with EFI_SUCCESS that no careful caller takes
// at its word. A call offers the ones its outputs allow.
enum class OddOutput {
  NullPointer,  // a pointer (or a page address) of 0; what the work made is undone
  ZeroSize,     // a size or count of 0
  ShortSize,    // a size smaller than the work's
};
const char *OddOutputName(OddOutput How);

class FailureRules {
 public:
  // Nth is 1-based and counts the service's calls from now on.
  void FailCall(const std::string &Service, unsigned Nth, EFI_STATUS Status);
  void FailEveryCall(const std::string &Service, EFI_STATUS Status);
  // The Nth call does its work, then answers Status when the work succeeded.
  void AnswerCall(const std::string &Service, unsigned Nth, EFI_STATUS Status);
  // The Nth call does its work, then answers EFI_SUCCESS with How.
  void AnswerOddly(const std::string &Service, unsigned Nth, OddOutput How);
  void Clear() { Rules.clear(); }

  struct Injection {
    EFI_STATUS Status;
    bool AfterWork;  // the service does its work first
    std::optional<OddOutput> Odd = std::nullopt;  // then answers success with this
  };
  // Counts one call of Service; the injection when a rule fires.
  std::optional<Injection> OnCall(const std::string &Service);

 private:
  struct Rule {
    unsigned CallsLeft;  // fires when this reaches 0, then is dropped
    bool Every;
    Injection Answer;
  };
  void Add(const std::string &Service, unsigned Nth, Injection Answer);
  std::map<std::string, std::vector<Rule>> Rules;
};

}  // namespace simfw
