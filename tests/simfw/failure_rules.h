// Failure injection: a service answers a chosen status on its Nth call, or on
// every call, without doing its work.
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
  void Clear() { Rules.clear(); }

  // Counts one call of Service; the injected status when a rule fires.
  std::optional<EFI_STATUS> OnCall(const std::string &Service);

 private:
  struct Rule {
    unsigned CallsLeft;  // fires when this reaches 0, then is dropped
    bool Every;
    EFI_STATUS Status;
  };
  std::map<std::string, std::vector<Rule>> Rules;
};

}  // namespace simfw
