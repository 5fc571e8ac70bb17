// A booted driver on the simulated firmware, with the log cleared after the
// entry, so that a test sees only what one service call does.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "simfw/fixture.h"

namespace capsule_tests {

using namespace simfw;

// Only compared with 0 by the driver, never read.
constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;

constexpr EFI_GUID kGuidA = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x0B0B0B0B, 0x1122, 0x3344, {9, 10, 11, 12, 13, 14, 15, 16}};

// Written out here rather than taken from the driver's constants, so that a
// wrong GUID in the driver shows.
constexpr EFI_GUID kCapsuleVariableGuid = {
    0x711C703F, 0xC285, 0x4B10, {0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2}};
constexpr EFI_GUID kScratchVariableGuid = {
    0x67C3208E, 0x4FCB, 0x498F, {0x97, 0x29, 0x07, 0x60, 0xBB, 0x41, 0x09, 0xA7}};

// A capsule given by its header fields; the buffer holds at least the
// 28-byte header record whatever ImageSize claims.
struct CapsuleShape {
  UINT32 Flags;
  UINT32 HeaderSize = sizeof(EFI_CAPSULE_HEADER);
  UINT32 ImageSize = 64;
};

inline CapsuleBytes BuildCapsule(const CapsuleShape &Shape, UINT8 Fill = 0x5A, const EFI_GUID &Guid = kGuidA) {
  CapsuleBytes Capsule = MakeCapsule(Guid, Shape.Flags, Shape.ImageSize, Fill);
  HeaderOf(Capsule)->HeaderSize = Shape.HeaderSize;
  return Capsule;
}

struct Providers {
  bool PlatformService = true;
  unsigned UpdateInstances = 1;
  bool DxeServicesTable = true;
};

using AllocationKey = std::tuple<uint64_t, uint64_t, EFI_MEMORY_TYPE, bool>;

class CapsuleServiceTest : public DriverTest {
 protected:
  void Boot(Providers With = {}) {
    if (With.PlatformService) Service = &fw.InstallPlatformService();
    for (unsigned Index = 0; Index < With.UpdateInstances; Index++) Updates.push_back(&fw.InstallCapsuleUpdate());
    if (!With.DxeServicesTable) fw.tables.Remove(DXE_SERVICES_TABLE_GUID);
    ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
    Forget();
  }

  // What an operating system sees: boot services gone, virtual addressing.
  void GoToRuntime() {
    fw.ExitBootServices();
    ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
    Forget();
  }

  // Clears the log and notes what is allocated and stored now.
  void Forget() {
    fw.log.Clear();
    AllocatedBefore = Allocated();
    VariablesBefore = fw.variables.Count();
  }

  std::vector<AllocationKey> Allocated() const {
    std::vector<AllocationKey> Keys;
    for (const Allocation &Each : fw.memory.Allocations()) {
      Keys.emplace_back(Each.Address, Each.Size, Each.Type, Each.IsPool);
    }
    return Keys;
  }

  // The array is passed as it is, so that its address shows in the log.
  EFI_STATUS Update(std::vector<EFI_CAPSULE_HEADER *> &Array, EFI_PHYSICAL_ADDRESS ScatterGather = kScatterGather) {
    return fw.RuntimeServices()->UpdateCapsule(Array.data(), Array.size(), ScatterGather);
  }
  EFI_STATUS Query(std::vector<EFI_CAPSULE_HEADER *> &Array, UINT64 *MaximumSize, EFI_RESET_TYPE *ResetType) {
    return fw.RuntimeServices()->QueryCapsuleCapabilities(Array.data(), Array.size(), MaximumSize, ResetType);
  }

  // Nothing was called, allocated, stored or reset since Forget().
  void ExpectNothingDone() const {
    EXPECT_THAT(fw.log.Names(), ::testing::IsEmpty());
    EXPECT_EQ(Allocated(), AllocatedBefore);
    EXPECT_EQ(fw.variables.Count(), VariablesBefore);
    EXPECT_TRUE(fw.resets.empty());
    for (const CapsuleUpdateInstance *Each : Updates) EXPECT_TRUE(Each->Submissions.empty());
  }

  // The log's records with one of the given names, in call order.
  std::vector<CallRecord> Calls(const std::vector<std::string> &Names) const {
    std::vector<CallRecord> Matches;
    for (const CallRecord &Record : fw.log.All()) {
      if (std::find(Names.begin(), Names.end(), Record.Name) != Names.end()) Matches.push_back(Record);
    }
    return Matches;
  }

  // Position of the Nth (0-based) call named Name in the log, or npos.
  size_t PositionOf(const std::string &Name, size_t Nth = 0) const {
    const std::vector<CallRecord> &All = fw.log.All();
    for (size_t Index = 0; Index < All.size(); Index++) {
      if (All[Index].Name == Name && Nth-- == 0) return Index;
    }
    return std::string::npos;
  }

  PlatformServiceProvider *Service = nullptr;
  std::vector<CapsuleUpdateInstance *> Updates;
  std::vector<AllocationKey> AllocatedBefore;
  size_t VariablesBefore = 0;
};

}  // namespace capsule_tests
