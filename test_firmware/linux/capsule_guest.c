// The Linux guest's test program, started by /init after the kernel has
// left boot services and switched the firmware to virtual addressing. Every
// firmware call below is a runtime call made by the kernel on its behalf:
//   - QueryCapsuleCapabilities through the kernel's EFI test interface
//     (/dev/efi_test), 50 times for each flag set, refused ones included;
//   - capsules through the kernel's capsule loader (/dev/efi_capsule_loader):
//     refused ones first, each followed by a query that shows the runtime
//     services still work, then one the driver keeps across the reset.
// With the argument "second" (the kernel that the first one started with
// kexec, without XSAVE) it checks that AVX is off, queries once and sends
// another capsule, which replaces the first one's.
// In both it logs the runtime services table's capsule entries as the
// kernel calls them, so that the runner can tell they are the driver's.
// Results go to the console and to the debug console (port 0x402) as
// "RESULT linux-guest PASS|FAIL ..." lines; the firmware phase after the
// reset checks that the last accepted capsule came back. Under Secure Boot the
// kernel locks itself down: no port I/O, no /dev/mem and no unsigned
// modules, so the results go to the console only, and the runtime services
// table and the queries through the (unsigned) test module are left to the
// run without Secure Boot.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#define DEBUG_PORT 0x402

#define FLAG_PERSIST 0x10000u
#define FLAG_POPULATE 0x20000u
#define FLAG_INITIATE_RESET 0x40000u

#define RESET_COLD 0
#define RESET_WARM 1

#define MAX_IMMEDIATE 0xA00000ull
#define MAX_PERSISTENT 0x6400000ull

// 05C3B409-191E-47FD-8745-351441A333EA, as the test application knows it.
static const uint8_t CapsuleGuid[16] = {0x09, 0xB4, 0xC3, 0x05, 0x1E, 0x19, 0xFD, 0x47,
                                        0x87, 0x45, 0x35, 0x14, 0x41, 0xA3, 0x33, 0xEA};
// The accepted capsule: its shape and pattern must match the test application's.
#define KEPT_FLAGS (FLAG_PERSIST | FLAG_POPULATE)
#define KEPT_BODY_SIZE 12000u
#define KEPT_SEED 0x3D
// The second kernel's: another size and pattern, so that the first one's
// cannot pass for it.
#define SECOND_BODY_SIZE 6000u
#define SECOND_SEED 0x5A
// The persist buffer holds 0x41000 bytes; this does not fit.
#define OVERSIZED_TOTAL 0x42000u

#define QUERY_ROUNDS 50

struct __attribute__((packed)) capsule_header {
  uint8_t guid[16];
  uint32_t header_size;
  uint32_t flags;
  uint32_t image_size;
};

// The kernel's EFI test interface: the QueryCapsuleCapabilities request.
struct __attribute__((packed)) query_capsule_caps {
  struct capsule_header **array;
  unsigned long count;
  uint64_t *maximum_size;
  int *reset_type;
  uint64_t *status;
};
#define EFI_TEST_QUERY_CAPSULE_CAPS _IOR('p', 0x0A, struct query_capsule_caps)
#define EFI_TEST_SUPPORTED_MASK _IOR('p', 0x0C, unsigned int)

static int DebugPort;
static int Failures;

static void Emit(const char *Text) {
  fputs(Text, stdout);
  fflush(stdout);
  // Sent before the kernel's next message, which would otherwise land
  // inside this line on the serial console.
  tcdrain(STDOUT_FILENO);
  if (DebugPort) {
    for (const char *C = Text; *C != 0; C++) {
      outb((unsigned char)*C, DEBUG_PORT);
    }
  }
}

static void Say(const char *Format, ...) {
  char Text[600];
  va_list Args;
  va_start(Args, Format);
  vsnprintf(Text, sizeof(Text) - 1, Format, Args);
  va_end(Args);
  strcat(Text, "\n");
  Emit(Text);
}

static void Report(int Pass, const char *Format, ...) {
  char Detail[500];
  va_list Args;
  va_start(Args, Format);
  vsnprintf(Detail, sizeof(Detail), Format, Args);
  va_end(Args);
  Failures += !Pass;
  Say("RESULT linux-guest %s %s", Pass ? "PASS" : "FAIL", Detail);
}

static double Uptime(void) {
  double Seconds = -1;
  FILE *File = fopen("/proc/uptime", "r");
  if (File != NULL) {
    if (fscanf(File, "%lf", &Seconds) != 1) {
      Seconds = -1;
    }
    fclose(File);
  }
  return Seconds;
}

static uint8_t *BuildCapsule(uint32_t Flags, uint32_t Total, uint8_t Seed) {
  uint8_t *Capsule = calloc(1, Total);
  if (Capsule == NULL) {
    return NULL;
  }
  struct capsule_header Header;
  memcpy(Header.guid, CapsuleGuid, sizeof(Header.guid));
  Header.header_size = sizeof(Header);
  Header.flags = Flags;
  Header.image_size = Total;
  memcpy(Capsule, &Header, sizeof(Header));
  for (uint32_t Index = 0; Index + sizeof(Header) < Total; Index++) {
    Capsule[sizeof(Header) + Index] = (uint8_t)(Seed + Index * 7 + (Index >> 8));
  }
  return Capsule;
}

typedef struct {
  int Error;  // 0: answered
  uint64_t Status, Size;
  int Reset;
} QUERY_ANSWER;

static QUERY_ANSWER Query(int Device, uint32_t Flags) {
  struct capsule_header Header;
  memcpy(Header.guid, CapsuleGuid, sizeof(Header.guid));
  Header.header_size = sizeof(Header);
  Header.flags = Flags;
  Header.image_size = sizeof(Header);
  struct capsule_header *Array[1] = {&Header};
  QUERY_ANSWER Answer = {0, ~0ull, ~0ull, -1};
  struct query_capsule_caps Request = {Array, 1, &Answer.Size, &Answer.Reset, &Answer.Status};
  if (ioctl(Device, EFI_TEST_QUERY_CAPSULE_CAPS, &Request) != 0) {
    Answer.Error = errno;
  }
  return Answer;
}

#define EFI_INVALID_PARAMETER 0x8000000000000002ull
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

// The flag sets runtime test suites query with, and two the driver refuses
// (the kernel's test interface passes the firmware's status back).
static const struct {
  const char *Name;
  uint32_t Flags;
  uint64_t Status, Size;
  int Reset;
} QueryCases[] = {
    {"none", 0, 0, MAX_IMMEDIATE, RESET_COLD},
    {"persist", FLAG_PERSIST, 0, MAX_PERSISTENT, RESET_WARM},
    {"persist+populate", FLAG_PERSIST | FLAG_POPULATE, 0, MAX_PERSISTENT, RESET_WARM},
    {"persist+initiate-reset", FLAG_PERSIST | FLAG_INITIATE_RESET, 0, MAX_PERSISTENT, RESET_WARM},
    {"persist+populate+initiate-reset", FLAG_PERSIST | FLAG_POPULATE | FLAG_INITIATE_RESET, 0, MAX_PERSISTENT,
     RESET_WARM},
    {"populate without persist", FLAG_POPULATE, EFI_INVALID_PARAMETER, 0, 0},
    {"initiate-reset without persist", FLAG_INITIATE_RESET, EFI_INVALID_PARAMETER, 0, 0},
};

static int RightAnswer(size_t Case, const QUERY_ANSWER *Answer) {
  if (QueryCases[Case].Status != 0) {
    return Answer->Error == EINVAL && Answer->Status == QueryCases[Case].Status;
  }
  return Answer->Error == 0 && Answer->Status == 0 && Answer->Size == QueryCases[Case].Size &&
         Answer->Reset == QueryCases[Case].Reset;
}

static void RunQueries(int Device) {
  unsigned int Mask = 0;
  if (ioctl(Device, EFI_TEST_SUPPORTED_MASK, &Mask) == 0) {
    Say("OBSERVED linux-runtime-supported-mask 0x%x", Mask);
  }
  for (size_t Case = 0; Case < sizeof(QueryCases) / sizeof(QueryCases[0]); Case++) {
    int Right = 0;
    QUERY_ANSWER First = {0}, Wrong = {0};
    int SawWrong = 0;
    for (int Round = 0; Round < QUERY_ROUNDS; Round++) {
      QUERY_ANSWER Answer = Query(Device, QueryCases[Case].Flags);
      if (Round == 0) {
        First = Answer;
      }
      if (RightAnswer(Case, &Answer)) {
        Right++;
      } else if (!SawWrong) {
        Wrong = Answer;
        SawWrong = 1;
      }
    }
    if (!SawWrong && QueryCases[Case].Status != 0) {
      Report(1, "query flags 0x%x (%s): %d/%d refused with status 0x%llx", QueryCases[Case].Flags,
             QueryCases[Case].Name, Right, QUERY_ROUNDS, (unsigned long long)First.Status);
    } else if (!SawWrong) {
      Report(1, "query flags 0x%x (%s): %d/%d answers size 0x%llx reset %d", QueryCases[Case].Flags,
             QueryCases[Case].Name, Right, QUERY_ROUNDS, (unsigned long long)First.Size, First.Reset);
    } else {
      Report(0,
             "query flags 0x%x (%s): %d/%d right; one wrong: errno %d status 0x%llx size 0x%llx reset %d, "
             "expected status 0x%llx size 0x%llx reset %d",
             QueryCases[Case].Flags, QueryCases[Case].Name, Right, QUERY_ROUNDS, Wrong.Error,
             (unsigned long long)Wrong.Status, (unsigned long long)Wrong.Size, Wrong.Reset,
             (unsigned long long)QueryCases[Case].Status, (unsigned long long)QueryCases[Case].Size,
             QueryCases[Case].Reset);
    }
  }
}

// Writes one capsule to the loader: 0 when it was taken, else the errno of
// the write or close that failed.
static int Submit(const uint8_t *Capsule, uint32_t Total) {
  int Loader = open("/dev/efi_capsule_loader", O_WRONLY);
  if (Loader < 0) {
    return errno;
  }
  int Error = 0;
  uint32_t Done = 0;
  while (Done < Total) {
    ssize_t Written = write(Loader, Capsule + Done, Total - Done);
    if (Written <= 0) {
      Error = Written < 0 ? errno : EIO;
      break;
    }
    Done += (uint32_t)Written;
  }
  if (close(Loader) != 0 && Error == 0) {
    Error = errno;
  }
  return Error;
}

// After a refusal: the kernel still calls the firmware and gets the right answer.
static void CheckStillAnswering(int Device, const char *After) {
  if (Device < 0) {
    return;
  }
  QUERY_ANSWER Answer = Query(Device, FLAG_PERSIST);
  Report(Answer.Error == 0 && Answer.Status == 0 && Answer.Size == MAX_PERSISTENT && Answer.Reset == RESET_WARM,
         "runtime services still answer after %s: errno %d status 0x%llx size 0x%llx reset %d", After, Answer.Error,
         (unsigned long long)Answer.Status, (unsigned long long)Answer.Size, Answer.Reset);
}

static void SubmitKept(uint32_t BodySize, uint8_t Seed) {
  uint32_t Total = 28 + BodySize;
  uint8_t *Capsule = BuildCapsule(KEPT_FLAGS, Total, Seed);
  int Error = Capsule == NULL ? ENOMEM : Submit(Capsule, Total);
  free(Capsule);
  Report(Error == 0, "capsule with persist and populate (flags 0x%x, %u bytes): errno %d (%s)", KEPT_FLAGS, Total,
         Error, strerror(Error));
}

static const struct {
  const char *Name;
  uint32_t Flags;
  uint32_t Total;
} Refused[] = {
    // The immediate route: QueryCapsuleCapabilities answers, UpdateCapsule refuses it at runtime.
    {"without persist (immediate route)", 0, 28 + 4000},
    // Refused by QueryCapsuleCapabilities already.
    {"populate without persist", FLAG_POPULATE, 28 + 4000},
    // Allowed by the runtime answer 0x6400000, refused by UpdateCapsule.
    {"larger than the persist buffer", FLAG_PERSIST | FLAG_POPULATE, OVERSIZED_TOTAL},
};

static void RunCapsules(int QueryDevice) {
  for (size_t Case = 0; Case < sizeof(Refused) / sizeof(Refused[0]); Case++) {
    uint8_t *Capsule = BuildCapsule(Refused[Case].Flags, Refused[Case].Total, 0x77);
    int Error = Capsule == NULL ? ENOMEM : Submit(Capsule, Refused[Case].Total);
    free(Capsule);
    Report(Error == EINVAL, "capsule %s (flags 0x%x, %u bytes): refused with errno %d (%s), expected %d",
           Refused[Case].Name, Refused[Case].Flags, Refused[Case].Total, Error, strerror(Error), EINVAL);
    CheckStillAnswering(QueryDevice, Refused[Case].Name);
  }
  SubmitKept(KEPT_BODY_SIZE, KEPT_SEED);
}

static int ReadHex(const char *Entry, const char *Field, unsigned long long *Value) {
  char Path[128];
  snprintf(Path, sizeof(Path), "/sys/firmware/efi/runtime-map/%s/%s", Entry, Field);
  FILE *File = fopen(Path, "r");
  if (File == NULL) {
    return 0;
  }
  int Read = fscanf(File, "%llx", Value) == 1;
  fclose(File);
  return Read;
}

#define MAX_REGIONS 256
static struct { unsigned long long Physical, Virtual, Pages; } Regions[MAX_REGIONS];
static int RegionCount;

// The runtime regions as the kernel passed them to SetVirtualAddressMap
// (the map also holds boot-service regions, without the runtime bit); the
// runner checks that the drivers' images moved. A kernel started by kexec
// shows the map it was handed.
static void LogRuntimeMap(void) {
  int Count = 0;
  for (int Index = 0; RegionCount < MAX_REGIONS; Index++) {
    char Entry[16];
    unsigned long long Physical, Virtual, Pages, Type, Attribute;
    snprintf(Entry, sizeof(Entry), "%d", Index);
    if (!ReadHex(Entry, "phys_addr", &Physical) || !ReadHex(Entry, "virt_addr", &Virtual) ||
        !ReadHex(Entry, "num_pages", &Pages) || !ReadHex(Entry, "type", &Type) ||
        !ReadHex(Entry, "attribute", &Attribute)) {
      break;
    }
    if ((Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    Say("OBSERVED linux-runtime-map physical 0x%llx virtual 0x%llx pages %llu type %llu attribute 0x%llx", Physical,
        Virtual, Pages, Type, Attribute);
    Regions[RegionCount].Physical = Physical;
    Regions[RegionCount].Virtual = Virtual;
    Regions[RegionCount].Pages = Pages;
    RegionCount++;
    Count++;
  }
  Report(Count > 0, "runtime regions in /sys/firmware/efi/runtime-map: %d", Count);
}

// The physical address the kernel maps a virtual runtime address from, or 0.
static unsigned long long ToPhysical(unsigned long long Virtual) {
  for (int Index = 0; Index < RegionCount; Index++) {
    if (Virtual >= Regions[Index].Virtual && Virtual - Regions[Index].Virtual < Regions[Index].Pages * 4096) {
      return Regions[Index].Physical + (Virtual - Regions[Index].Virtual);
    }
  }
  return 0;
}

#define BOOT_PARAMS_EFI_SYSTAB 0x1C4
#define BOOT_PARAMS_EFI_SYSTAB_HI 0x1D8
#define SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull      // "IBI SYST"
#define RUNTIME_SERVICES_SIGNATURE 0x56524553544E5552ull  // "RUNTSERV"
#define SYSTEM_TABLE_RUNTIME_SERVICES 0x58
#define RUNTIME_UPDATE_CAPSULE 0x70
#define RUNTIME_QUERY_CAPSULE_CAPABILITIES 0x78

static int ReadPhysical(int Memory, unsigned long long Address, void *Buffer, size_t Size) {
  return Address != 0 && pread(Memory, Buffer, Size, (off_t)Address) == (ssize_t)Size;
}

// The EFI system table's physical address as the kernel was handed it
// (boot_params.efi_info; a kernel started by kexec gets the first one's).
static unsigned long long SystemTableAddress(void) {
  uint8_t Params[0x200];
  uint32_t Low = 0, High = 0;
  FILE *File = fopen("/sys/kernel/boot_params/data", "rb");
  if (File != NULL && fread(Params, 1, sizeof(Params), File) == sizeof(Params)) {
    memcpy(&Low, Params + BOOT_PARAMS_EFI_SYSTAB, sizeof(Low));
    memcpy(&High, Params + BOOT_PARAMS_EFI_SYSTAB_HI, sizeof(High));
  }
  if (File != NULL) {
    fclose(File);
  }
  return ((unsigned long long)High << 32) | Low;
}

// The system table, read through /dev/mem, and the capsule entries of its
// runtime services table: the virtual addresses the kernel calls, and
// where its runtime map takes them.
static void LogRuntimeServices(void) {
  unsigned long long SystemTable = SystemTableAddress();
  uint64_t System[SYSTEM_TABLE_RUNTIME_SERVICES / 8 + 1] = {0};
  uint64_t Runtime[RUNTIME_QUERY_CAPSULE_CAPABILITIES / 8 + 1] = {0};
  int Memory = open("/dev/mem", O_RDONLY);
  int Read =
      Memory >= 0 && ReadPhysical(Memory, SystemTable, System, sizeof(System)) && System[0] == SYSTEM_TABLE_SIGNATURE;
  unsigned long long Table = System[SYSTEM_TABLE_RUNTIME_SERVICES / 8];
  Read = Read && ReadPhysical(Memory, ToPhysical(Table), Runtime, sizeof(Runtime)) &&
         Runtime[0] == RUNTIME_SERVICES_SIGNATURE;
  if (Memory >= 0) {
    close(Memory);
  }
  unsigned long long Update = Runtime[RUNTIME_UPDATE_CAPSULE / 8];
  unsigned long long Query = Runtime[RUNTIME_QUERY_CAPSULE_CAPABILITIES / 8];
  Report(Read && ToPhysical(Update) != 0 && ToPhysical(Query) != 0,
         "runtime services table read through /dev/mem: system table 0x%llx, runtime services virtual 0x%llx "
         "physical 0x%llx",
         SystemTable, Table, ToPhysical(Table));
  Say("OBSERVED linux-runtime-services UpdateCapsule virtual 0x%llx physical 0x%llx QueryCapsuleCapabilities "
      "virtual 0x%llx physical 0x%llx",
      Update, ToPhysical(Update), Query, ToPhysical(Query));
}

// What the processor offers and whether the kernel enabled XSAVE with the
// AVX state: the driver's copies take 256-bit registers only then.
static void LogVectorState(void) {
  unsigned int Eax = 1, Ebx, Ecx = 0, Edx;
  __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  unsigned int Avx = (Ecx >> 28) & 1, Osxsave = (Ecx >> 27) & 1, Low = 0, High = 0;
  if (Osxsave) {
    __asm__ volatile("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
  }
  Say("OBSERVED linux-guest vector-state avx %u osxsave %u xcr0 0x%x wide %s", Avx, Osxsave, Low,
      Avx && (Low & 6) == 6 ? "yes" : "no");
}

// Whether /proc/cpuinfo's flags list avx: the kernel's own view.
static int CpuinfoListsAvx(void) {
  char Text[4096];
  int Listed = 0;
  FILE *File = fopen("/proc/cpuinfo", "r");
  while (File != NULL && fgets(Text, sizeof(Text), File) != NULL) {
    if (strncmp(Text, "flags", 5) == 0 && strstr(Text, " avx") != NULL) {
      Listed = 1;
    }
  }
  if (File != NULL) {
    fclose(File);
  }
  return Listed;
}

// The kernel started by kexec: no AVX, the runtime services still answer,
// and one more capsule, which the driver keeps instead of the first one's.
static void RunSecondKernel(int QueryDevice) {
  int Avx = CpuinfoListsAvx();
  Report(!Avx, "second kernel: /proc/cpuinfo %s avx", Avx ? "lists" : "does not list");
  CheckStillAnswering(QueryDevice, "kexec");
  SubmitKept(SECOND_BODY_SIZE, SECOND_SEED);
}

// The kernel's lockdown mode, the bracketed word of
// /sys/kernel/security/lockdown ("none [integrity] confidentiality"), into
// Mode; "unknown" when it cannot be read.
static void ReadLockdown(char *Mode, size_t Size) {
  char Text[128] = "";
  FILE *File = fopen("/sys/kernel/security/lockdown", "r");
  if (File != NULL) {
    if (fgets(Text, sizeof(Text), File) == NULL) {
      Text[0] = 0;
    }
    fclose(File);
  }
  char *Start = strchr(Text, '[');
  char *End = Start == NULL ? NULL : strchr(Start, ']');
  if (End == NULL) {
    snprintf(Mode, Size, "unknown");
    return;
  }
  snprintf(Mode, Size, "%.*s", (int)(End - Start - 1), Start + 1);
}

int main(int Count, char **Arguments) {
  int Second = Count > 1 && strcmp(Arguments[1], "second") == 0;
  char Lockdown[32];
  ReadLockdown(Lockdown, sizeof(Lockdown));
  int LockedDown = strcmp(Lockdown, "integrity") == 0 || strcmp(Lockdown, "confidentiality") == 0;
  DebugPort = ioperm(DEBUG_PORT, 1, 1) == 0;
  Say("NOTE linux-guest test program%s at uptime %.2f s, kernel lockdown %s", Second ? " (second kernel)" : "",
      Uptime(), Lockdown);
  LogVectorState();
  LogRuntimeMap();
  int QueryDevice = -1;
  if (LockedDown) {
    Say("NOTE linux-guest locked down: the runtime services table (/dev/mem) and the queries through /dev/efi_test "
        "are left to the run without Secure Boot");
  } else {
    LogRuntimeServices();
    if ((QueryDevice = open("/dev/efi_test", O_RDWR)) < 0) {
      Report(0, "cannot open /dev/efi_test: %s", strerror(errno));
    } else if (!Second) {
      RunQueries(QueryDevice);
    }
  }
  if (Second) {
    RunSecondKernel(QueryDevice);
  } else {
    RunCapsules(QueryDevice);
  }
  if (QueryDevice >= 0) {
    close(QueryDevice);
  }
  Say("NOTE linux-guest done at uptime %.2f s, %d failure(s)", Uptime(), Failures);
  return Failures == 0 ? 0 : 1;
}
