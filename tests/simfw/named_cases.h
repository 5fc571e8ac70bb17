// Value-parameterised cases that carry a Name: it is the case's suffix in the
// test's name, and what gtest prints for the case.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace simfw {

// The name generator of INSTANTIATE_TEST_SUITE_P for such cases.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &Info) const {
    return std::string(Info.param.Name);
  }
};

}  // namespace simfw

// Prints a case by its Name; written beside the case type, where gtest looks.
#define PRINT_CASE_BY_NAME(Case) \
  void PrintTo(const Case &Each, std::ostream *Out) { *Out << Each.Name; }
