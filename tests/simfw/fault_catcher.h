// Runs code that may fault (an image loaded by the tests): a SIGSEGV or
// SIGBUS inside it comes back as the faulting address instead of ending the
// test binary.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace simfw {

// The address of the first fault in Code, or nullopt when it ran through.
// What Code left half done stays so; use it for calls that own no C++
// objects.
std::optional<uint64_t> FaultIn(const std::function<void()> &Code);

}  // namespace simfw
