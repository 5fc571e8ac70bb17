/*
 * Keeps a list of rules per service name and decides, call by call, whether one of them changes
 * the answer. The public setters differ just in the Injection they build; OnCall counts the call
 * and hands back the winning one.
 */
#include "failure_rules.h"

#include <gtest/gtest.h>

namespace simfw {

void FailureRules::Add(const std::string &Service, unsigned Nth, Injection Answer) {
  if (Nth == 0) {
    ADD_FAILURE() << "calls are counted from 1";
    return;
  }
  Rules[Service].push_back({Nth, false, Answer});
}

void FailureRules::FailCall(const std::string &Service, unsigned Nth, EFI_STATUS Status) {
  Add(Service, Nth, {Status, false});
}

void FailureRules::AnswerCall(const std::string &Service, unsigned Nth, EFI_STATUS Status) {
  Add(Service, Nth, {Status, true});
}

void FailureRules::AnswerOddly(const std::string &Service, unsigned Nth, OddOutput How) {
  Add(Service, Nth, {EFI_SUCCESS, true, How});
}

const char *OddOutputName(OddOutput How) {
  switch (How) {
    case OddOutput::NullPointer:
      return "null pointer";
    case OddOutput::ZeroSize:
      return "zero size";
    case OddOutput::ShortSize:
      return "short size";
  }
  return "?";
}

void FailureRules::FailEveryCall(const std::string &Service, EFI_STATUS Status) {
  Rules[Service].push_back({0, true, {Status, false}});
}

std::optional<FailureRules::Injection> FailureRules::OnCall(const std::string &Service) {
  auto Found = Rules.find(Service);
  if (Found == Rules.end()) return std::nullopt;
  std::optional<Injection> Injected;
  std::vector<Rule> Kept;
  // Every rule counts every call, so several rules on one service keep their
  // own schedules; the earliest rule set wins a tie.
  for (Rule Each : Found->second) {
    // An Nth rule counts down here: set for call 2, it goes to 1 and stays, then to 0 and fires.
    // An Every rule skips the countdown.
    bool Fires = Each.Every || --Each.CallsLeft == 0;
    if (Fires && !Injected) Injected = Each.Answer;
    // An Nth rule that fires is dropped even when an earlier rule won the tie, so its answer is
    // not carried over to a later call.
    if (Each.Every || !Fires) Kept.push_back(Each);
  }
  Found->second = std::move(Kept);
  return Injected;
}

}  // namespace simfw
