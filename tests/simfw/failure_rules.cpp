#include "failure_rules.h"

#include <gtest/gtest.h>

namespace simfw {

void FailureRules::FailCall(const std::string &Service, unsigned Nth, EFI_STATUS Status) {
  if (Nth == 0) {
    ADD_FAILURE() << "FailCall counts calls from 1";
    return;
  }
  Rules[Service].push_back({Nth, false, Status});
}

void FailureRules::FailEveryCall(const std::string &Service, EFI_STATUS Status) {
  Rules[Service].push_back({0, true, Status});
}

std::optional<EFI_STATUS> FailureRules::OnCall(const std::string &Service) {
  auto Found = Rules.find(Service);
  if (Found == Rules.end()) return std::nullopt;
  std::optional<EFI_STATUS> Injected;
  std::vector<Rule> Kept;
  // Every rule counts every call, so several rules on one service keep their
  // own schedules; the earliest rule set wins a tie.
  for (Rule Each : Found->second) {
    bool Fires = Each.Every || --Each.CallsLeft == 0;
    if (Fires && !Injected) Injected = Each.Status;
    if (Each.Every || !Fires) Kept.push_back(Each);
  }
  Found->second = std::move(Kept);
  return Injected;
}

}  // namespace simfw
