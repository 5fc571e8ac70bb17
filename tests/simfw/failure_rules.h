// Failure injection: a service answers a chosen status on its Nth call, or on
// every call, without doing its work; or it does its work and then answers a
// chosen status in place of its own (a warning: done, with news to report).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi_base.h"

namespace simfw {

class FailureRules {
 public:
  // Nth is 1-based and counts the service's calls from now on.
  void FailCall(const std::string &Service, unsigned Nth, EFI_STATUS Status);
  void FailEveryCall(const std::string &Service, EFI_STATUS Status);
  // The Nth call does its work, then answers Status when the work succeeded.
  void AnswerCall(const std::string &Service, unsigned Nth, EFI_STATUS Status);
  void Clear() { Rules.clear(); }

  struct Injection {
    EFI_STATUS Status;
    bool AfterWork;  // the service does its work first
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
