// The boot services table: each entry logs the call and hands it to the
// current firmware's component.
#include "guid_util.h"
#include "service_call.h"
#include "service_tables.h"

namespace simfw {
namespace {

constexpr Availability kBoot = Availability::BootTime;
constexpr UINT64 kBootServicesSignature = 0x56524553544F4F42ULL;  // "BOOTSERV"

// The result is the previous TPL, not a status, and the caller hands it back to RestoreTPL. A
// raise to a level below the current one fails the test but still takes effect.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  return ServeWithoutStatus({"RaiseTPL", kBoot, {NewTpl}}, [&](Firmware &Fw) { return Fw.events.Raise(NewTpl); });
}

// Lowering the level dispatches waiting notifications before this returns, so notify functions can
// run inside the call.
VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) {
  ServeWithoutStatus({"RestoreTPL", kBoot, {OldTpl}}, [&](Firmware &Fw) { Fw.events.Restore(OldTpl); });
}

// Args: Type, MemoryType, Pages, Memory, and *Memory on entry (the limit).
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status =
      Serve({"AllocatePages", kBoot, {Type, MemoryType, Pages, Memory, Memory != nullptr ? *Memory : 0}},
            [&](Firmware &Fw) { return Fw.memory.AllocatePages(Type, MemoryType, Pages, Memory); },
            {{OddOutput::NullPointer}, [&](OddOutput) {
               if (Memory == nullptr) return;
               Firmware::Current().memory.FreePages(*Memory, Pages);
               *Memory = 0;
             }});
  const std::optional<EFI_PHYSICAL_ADDRESS> &Output = Firmware::Current().memory.FailedPagesOutput;
  if (EFI_ERROR(Status) && Memory != nullptr && Output) *Memory = *Output;
  return Status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return Serve({"FreePages", kBoot, {Memory, Pages}}, [&](Firmware &Fw) { return Fw.memory.FreePages(Memory, Pages); });
}

// Args: MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion,
// and *MemoryMapSize on entry.
EFI_STATUS EFIAPI GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize,
                               UINT32 *DescriptorVersion) {
  return Serve(
      {"GetMemoryMap", kBoot, {MapSize, Map, MapKey, DescriptorSize, DescriptorVersion, MapSize ? *MapSize : 0}},
      [&](Firmware &Fw) { return Fw.memory.GetMemoryMap(MapSize, Map, MapKey, DescriptorSize, DescriptorVersion); },
      {{OddOutput::ZeroSize, OddOutput::ShortSize}, [&](OddOutput How) {
         // Short: descriptors narrower than the record.
         if (How == OddOutput::ZeroSize && MapSize != nullptr) *MapSize = 0;
         if (How == OddOutput::ShortSize && DescriptorSize != nullptr) *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) - 16;
       }});
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = Serve({"AllocatePool", kBoot, {PoolType, Size, Buffer}},
                            [&](Firmware &Fw) { return Fw.memory.AllocatePool(PoolType, Size, Buffer); },
                            {{OddOutput::NullPointer}, [&](OddOutput) {
                               if (Buffer == nullptr) return;
                               Firmware::Current().memory.FreePool(*Buffer);
                               *Buffer = nullptr;
                             }});
  const std::optional<VOID *> &Output = Firmware::Current().memory.FailedPoolOutput;
  if (EFI_ERROR(Status) && Buffer != nullptr && Output) *Buffer = *Output;
  return Status;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  return Serve({"FreePool", kBoot, {Buffer}}, [&](Firmware &Fw) { return Fw.memory.FreePool(Buffer); });
}

// A null handle for a created event, which is closed again.
OddOutputs NullEvent(EFI_EVENT *Event) {
  return {{OddOutput::NullPointer}, [Event](OddOutput) {
            if (Event == nullptr) return;
            Firmware::Current().events.Close(*Event);
            *Event = nullptr;
          }};
}

// A null pointer output, the work kept.
template <class T>
OddOutputs NullOutput(T **Output) {
  return {{OddOutput::NullPointer}, [Output](OddOutput) {
            if (Output != nullptr) *Output = nullptr;
          }};
}

// A failed creation, injected or not, leaves what the events component says.
EFI_STATUS AfterCreate(EFI_STATUS Status, EFI_EVENT *Event) {
  // Both callers run Serve as an argument of this function, so the service has finished before the
  // setting is read and the test on Status sees the final result.
  const std::optional<EFI_EVENT> &Output = Firmware::Current().events.FailedCreateOutput;
  if (EFI_ERROR(Status) && Event != nullptr && Output) *Event = *Output;
  return Status;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                              EFI_EVENT *Event) {
  return AfterCreate(
      Serve({"CreateEvent", kBoot, {Type, NotifyTpl, Notify, Context, Event}},
            [&](Firmware &Fw) { return Fw.events.Create(Type, NotifyTpl, Notify, Context, nullptr, Event); },
            NullEvent(Event)),
      Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                const EFI_GUID *Group, EFI_EVENT *Event) {
  return AfterCreate(
      Serve({"CreateEventEx", kBoot, {Type, NotifyTpl, Notify, Context, Group, Event}},
            [&](Firmware &Fw) { return Fw.events.Create(Type, NotifyTpl, Notify, Context, Group, Event); },
            NullEvent(Event)),
      Event);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  return Serve({"SignalEvent", kBoot, {Event}}, [&](Firmware &Fw) { return Fw.events.Signal(Event); });
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  return Serve({"CloseEvent", kBoot, {Event}}, [&](Firmware &Fw) { return Fw.events.Close(Event); });
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return Serve({"InstallProtocolInterface", kBoot, {Handle, Protocol, InterfaceType, Interface}}, [&](Firmware &Fw) {
    // The type is checked inside the lambda, so a refusal is still part of serving the call, and
    // Install never sees a non-native interface.
    return InterfaceType != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER
                                                 : Fw.protocols.Install(Handle, Protocol, Interface);
  });
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  return Serve({"UninstallProtocolInterface", kBoot, {Handle, Protocol, Interface}},
               [&](Firmware &Fw) { return Fw.protocols.Uninstall(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  return Serve({"HandleProtocol", kBoot, {Handle, Protocol, Interface}},
               [&](Firmware &Fw) { return Fw.protocols.HandleProtocol(Handle, Protocol, Interface); },
               NullOutput(Interface));
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  return Serve({"RegisterProtocolNotify", kBoot, {Protocol, Event, Registration}},
               [&](Firmware &Fw) { return Fw.protocols.RegisterNotify(Protocol, Event, Registration); },
               NullOutput(Registration));
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  // A null Table removes the entry for Guid, and each successful change publishes a new array
  // through the system table.
  return Serve({"InstallConfigurationTable", kBoot, {Guid, Table}},
               [&](Firmware &Fw) { return Fw.tables.Install(Guid, Table); });
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  return Serve({"LocateHandleBuffer", kBoot, {SearchType, Protocol, SearchKey, NoHandles, Buffer}},
               [&](Firmware &Fw) { return Fw.protocols.LocateHandleBuffer(SearchType, Protocol, NoHandles, Buffer); },
               {{OddOutput::NullPointer, OddOutput::ZeroSize}, [&](OddOutput How) {
                  // Zero: no handles, the list still the caller's to free.
                  if (How == OddOutput::ZeroSize && NoHandles != nullptr) *NoHandles = 0;
                  if (How == OddOutput::NullPointer && Buffer != nullptr) {
                    Firmware::Current().memory.FreePool(*Buffer);
                    *Buffer = nullptr;
                  }
                }});
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Serve({"LocateProtocol", kBoot, {Protocol, Registration, Interface}},
               [&](Firmware &Fw) { return Fw.protocols.Locate(Protocol, Registration, Interface); },
               NullOutput(Interface));
}

// The variadic list: (GUID pointer, interface) pairs up to a null GUID.
ProtocolPairs ReadPairs(__builtin_ms_va_list &Args) {
  // The list is taken by reference so that reading advances the caller's own one. The GUID is
  // tested before an interface is read, so the terminator needs no partner: G1, I1, G2, I2, null
  // gives two pairs.
  ProtocolPairs Pairs;
  for (;;) {
    const EFI_GUID *Protocol = __builtin_va_arg(Args, const EFI_GUID *);
    if (Protocol == nullptr) return Pairs;
    Pairs.emplace_back(Protocol, __builtin_va_arg(Args, VOID *));
  }
}

// Args: the handle (pointer) argument, then each GUID and interface.
std::vector<CallArg> PairArgs(CallArg First, const ProtocolPairs &Pairs) {
  // Index 0 is the handle, so pair n, counted from 0, sits at 1 + 2n and 2 + 2n: the second pair
  // is at 3 and 4.
  std::vector<CallArg> Args{First};
  for (const auto &[Protocol, Interface] : Pairs) {
    Args.emplace_back(Protocol);
    Args.emplace_back(Interface);
  }
  return Args;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  ProtocolPairs Pairs = ReadPairs(Args);
  __builtin_ms_va_end(Args);
  EFI_STATUS Status = Serve({"InstallMultipleProtocolInterfaces", kBoot, PairArgs(Handle, Pairs)},
                            [&](Firmware &Fw) { return Fw.protocols.InstallMultiple(Handle, Pairs); }, NullOutput(Handle));
  const std::optional<EFI_HANDLE> &Output = Firmware::Current().protocols.FailedInstallOutput;
  if (EFI_ERROR(Status) && Handle != nullptr && Output) *Handle = *Output;
  return Status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  ProtocolPairs Pairs = ReadPairs(Args);
  __builtin_ms_va_end(Args);
  return Serve({"UninstallMultipleProtocolInterfaces", kBoot, PairArgs(Handle, Pairs)},
               [&](Firmware &Fw) { return Fw.protocols.UninstallMultiple(Handle, Pairs); });
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES &Table) {
  // Clearing first leaves each service not assigned below as a null pointer.
  Table = {};
  // The two zeros are the CRC32 and reserved fields; a checksum is meaningful only after the
  // assignments below, since it covers them.
  Table.Hdr = {kBootServicesSignature, Firmware::kDefaultRevision, sizeof(Table), 0, 0};
  Table.RaiseTPL = RaiseTpl;
  Table.RestoreTPL = RestoreTpl;
  Table.AllocatePages = AllocatePages;
  Table.FreePages = FreePages;
  Table.GetMemoryMap = GetMemoryMap;
  Table.AllocatePool = AllocatePool;
  Table.FreePool = FreePool;
  Table.CreateEvent = CreateEvent;
  Table.SignalEvent = SignalEvent;
  Table.CloseEvent = CloseEvent;
  Table.InstallProtocolInterface = InstallProtocolInterface;
  Table.UninstallProtocolInterface = UninstallProtocolInterface;
  Table.HandleProtocol = HandleProtocol;
  Table.RegisterProtocolNotify = RegisterProtocolNotify;
  Table.InstallConfigurationTable = InstallConfigurationTable;
  Table.LocateHandleBuffer = LocateHandleBuffer;
  Table.LocateProtocol = LocateProtocol;
  Table.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Table.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  Table.CreateEventEx = CreateEventEx;
}

}  // namespace simfw
