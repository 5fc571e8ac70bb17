// A test-only runtime driver with one fault of its own: at boot its entry
// keeps the address of one of its globals (a store at run time, which no
// base relocation covers), beside a pointer the linker initialised (which
// one does). Called later with a null system table, it reads through the
// pointer Mode names, as a runtime service would.
using UINT64 = unsigned long long;

static volatile int Value = 0x2A;
static volatile int *volatile Initialised = &Value;
static volatile int *volatile Kept = nullptr;

extern "C" UINT64 __attribute__((ms_abi)) KeptPointerEntry(void *Mode, void *SystemTable) {
  if (SystemTable != nullptr) {
    Kept = &Value;
    return 0;
  }
  return Mode == nullptr ? *Initialised : *Kept;
}
