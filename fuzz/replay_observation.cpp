#include "replay_observation.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <vector>

#include "driver_globals.h"
#include "simfw/guid_util.h"

namespace fuzz {
namespace {

// Pointers of the stack and of the driver itself (the test binary holding
// the host build and its globals, or the loaded image in either view) differ between the
// builds by nature and are not told apart; the rest are numbered.
enum class Kind { Stack, Driver, Numbered, None };
constexpr uint64_t kLowest = 1ULL << 32;
constexpr uint64_t kUserEnd = 1ULL << 47;

struct Range {
  uint64_t Start;
  uint64_t End;
  Kind What;
};

std::vector<Range> MappedRanges(const simfw::Firmware &Fw) {
  std::vector<Range> Ranges;
  const std::string Binary = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream Maps("/proc/self/maps");
  for (std::string Line; std::getline(Maps, Line);) {
    std::istringstream Fields(Line);
    uint64_t Start = 0;
    uint64_t End = 0;
    char Dash = 0;
    Fields >> std::hex >> Start >> Dash >> End;
    bool InBinary =
        Line.size() >= Binary.size() && Line.compare(Line.size() - Binary.size(), Binary.size(), Binary) == 0;
    Kind What = Line.find("[stack]") != std::string::npos ? Kind::Stack : InBinary ? Kind::Driver : Kind::Numbered;
    Ranges.push_back({Start, End, What});
  }
  // Its bss may lie in an anonymous mapping.
  const uint64_t Globals = reinterpret_cast<uint64_t>(&DriverGlobals);
  Ranges.insert(Ranges.begin(), {Globals, Globals + sizeof(DriverGlobals), Kind::Driver});
  auto [ImageStart, ImageSize] = Fw.memory.LoadedDriverImage();
  for (uint64_t View : {ImageStart, ImageStart + simfw::RuntimeArena::kVirtualOffset}) {
    if (ImageSize != 0) Ranges.insert(Ranges.begin(), {View, View + ImageSize, Kind::Driver});
  }
  return Ranges;
}

class Writer {
 public:
  explicit Writer(const simfw::Firmware &Fw) : Ranges(MappedRanges(Fw)) {}

  // A value as itself, or as the pointer it is: into memory mapped now, or
  // anywhere above 4 GiB in user space (where the caller's capsules were).
  void Value(uint64_t Value) {
    Kind What = Value >= kLowest && Value < kUserEnd ? Kind::Numbered : Kind::None;
    for (const Range &Each : Ranges) {
      if (Value >= 0x10000 && Value >= Each.Start && Value < Each.End) {
        What = Each.What;
        break;
      }
    }
    if (What == Kind::None) {
      Text << " 0x" << std::hex << Value << std::dec;
    } else if (What != Kind::Numbered) {
      Text << (What == Kind::Stack ? " stack" : " driver");
    } else {
      auto Found = Numbers.emplace(Value, Numbers.size()).first;
      Text << " p" << Found->second;
    }
  }
  // Bytes, with each aligned 8-byte word that is a pointer numbered.
  void Bytes(const std::vector<uint8_t> &Data) {
    Text << " [" << Data.size() << "]";
    size_t Index = 0;
    for (; Index + 8 <= Data.size(); Index += 8) {
      uint64_t Word = 0;
      for (size_t Byte = 0; Byte < 8; Byte++) Word |= static_cast<uint64_t>(Data[Index + Byte]) << (8 * Byte);
      Value(Word);
    }
    for (; Index < Data.size(); Index++) Text << " " << static_cast<unsigned>(Data[Index]);
  }
  // A freed block's address may come back for another: numbered afresh.
  void Forget(uint64_t Value) { Numbers.erase(Value); }
  std::ostringstream &Out() { return Text; }

 private:
  std::vector<Range> Ranges;
  std::map<uint64_t, size_t> Numbers;
  std::ostringstream Text;
};

void Calls(Writer &Out, const simfw::Firmware &Fw) {
  for (const simfw::CallRecord &Call : Fw.log.Transcript()) {
    Out.Out() << "call " << Call.Name << " status";
    Out.Value(Call.Status);
    Out.Out() << " args";
    for (size_t Index = 0; Index < Call.Args.size(); Index++) {
      auto Guid = Call.Guids.find(Index);
      auto Text = Call.Texts.find(Index);
      if (Guid != Call.Guids.end()) {
        Out.Out() << " " << simfw::GuidToText(Guid->second);
      } else if (Text != Call.Texts.end()) {
        Out.Out() << " \"" << std::string(Text->second.begin(), Text->second.end()) << "\"";
      } else {
        Out.Value(Call.Args[Index]);
      }
    }
    Out.Out() << " bytes";
    Out.Bytes(Call.Bytes);
    Out.Out() << "\n";
    if ((Call.Name == "FreePool" || Call.Name == "FreePages") && !Call.Args.empty()) Out.Forget(Call.Args[0]);
  }
}

void State(Writer &Out, const simfw::Firmware &Fw) {
  for (const simfw::ResetRecord &Reset : Fw.resets) {
    Out.Out() << "reset " << Reset.Type << " " << std::hex << Reset.Status << std::dec << " " << Reset.DataSize << "\n";
  }
  for (const EFI_CONFIGURATION_TABLE &Table : Fw.tables.Entries()) {
    Out.Out() << "table " << simfw::GuidToText(Table.VendorGuid);
    Out.Value(reinterpret_cast<uint64_t>(Table.VendorTable));
    Out.Out() << "\n";
  }
  for (const auto &[Key, Variable] : Fw.variables.All()) {
    Out.Out() << "variable \"" << std::string(Key.first.begin(), Key.first.end()) << "\" "
              << simfw::GuidToText(Key.second) << " " << std::hex << Variable.Attributes << std::dec;
    Out.Bytes(Variable.Data);
    Out.Out() << "\n";
  }
  for (const simfw::FirmwareVolume &Volume : Fw.dxe.Volumes()) {
    Out.Out() << "volume";
    Out.Value(Volume.Address);
    Out.Bytes(Volume.Bytes);
    Out.Out() << (Volume.Handle != nullptr ? " handled\n" : " refused\n");
  }
  if (Fw.PlatformService() != nullptr && Fw.PlatformService()->SavedBlock) {
    Out.Out() << "saved";
    Out.Bytes(*Fw.PlatformService()->SavedBlock);
    Out.Out() << "\n";
  }
}

}  // namespace

std::string Observe(const simfw::Firmware &Fw) {
  Writer Out(Fw);
  Calls(Out, Fw);
  State(Out, Fw);
  return Out.Out().str();
}

}  // namespace fuzz
