// The common path of every service the firmware offers: log the call, refuse
// it after ExitBootServices if it is a boot-time service, apply failure
// injection, then do the work (and, when a rule says so, answer its status
// in place of the work's success, or answer success with an odd output) and
// log the status.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "call_log.h"
#include "firmware.h"

namespace simfw {

struct ServiceCall {
  const char *Name;
  Availability When;
  std::vector<CallArg> Args;
  std::vector<uint8_t> Bytes = {};
};

// The outputs a call can answer oddly, and how it writes each once its work
// is done.
struct OddOutputs {
  std::vector<OddOutput> Kinds;
  std::function<void(OddOutput)> Write;
};

template <class Work>
EFI_STATUS Serve(ServiceCall Call, Work DoWork, const OddOutputs &Odd = {}) {
  Firmware &Fw = Firmware::Current();
  size_t Index = Fw.log.Add(Call.Name, Call.Args, std::move(Call.Bytes));
  Fw.log.SetAnswerable(Index, Odd.Kinds);
  std::optional<FailureRules::Injection> Injected = Fw.Admit(Call.Name, Call.When);
  EFI_STATUS Status = Injected && !Injected->AfterWork ? Injected->Status : DoWork(Fw);
  if (Injected && Injected->Odd) {
    if (std::find(Odd.Kinds.begin(), Odd.Kinds.end(), *Injected->Odd) == Odd.Kinds.end()) {
      ADD_FAILURE() << Call.Name << " has no output to answer as " << OddOutputName(*Injected->Odd);
    } else {
      Odd.Write(*Injected->Odd);
    }
    Status = EFI_SUCCESS;
  } else if (Injected && Injected->AfterWork && Status == EFI_SUCCESS) {
    Status = Injected->Status;
  }
  Fw.log.SetStatus(Index, Status);
  return Status;
}

// Services without a status cannot be failed; they are still logged and
// still refused after ExitBootServices.
template <class Work>
auto ServeWithoutStatus(ServiceCall Call, Work DoWork) {
  Firmware &Fw = Firmware::Current();
  Fw.log.Add(Call.Name, Call.Args, std::move(Call.Bytes));
  Fw.CheckAvailable(Call.Name, Call.When);
  return DoWork(Fw);
}

}  // namespace simfw
