/*
 * Finds the address of the memmove glibc picks under restricting tunables and proves by experiment
 * that it runs no VEX code. The program starts itself again through a shell with the tunables set;
 * that child prints an offset and a library path, which the parent parses and adds to its own load
 * base of the same library. Before the pointer is handed out, it is called with marked vector
 * registers over several lengths and overlaps. A failure on the parent's side ends the process, so
 * a caller that gets a pointer back needs no error check.
 */
#include "sse2_floor.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// AVX_Fast_Unaligned_Load and SSSE3 as well: without the first glibc 2.36
// keeps its 32-byte AVX copy, without the second it takes an SSSE3 one.
constexpr const char kTunables[] =
    "glibc.cpu.hwcaps=-AVX,-AVX2,-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-ERMS,-FSRM,-AVX_Fast_Unaligned_Load,-SSSE3";

// An offset from the library's load base, since absolute addresses differ between the two
// processes. An empty Library means that no place was found.
struct Placement {
  uintptr_t Offset = 0;
  std::string Library;
};

// With the library loaded at 0x7f0000000000, a function at 0x7f0000180000 gives offset 0x180000.
Placement PlaceOf(void *Function) {
  Dl_info Info;
  if (Function == nullptr || dladdr(Function, &Info) == 0 || Info.dli_fname == nullptr) {
    return {};
  }
  return {reinterpret_cast<uintptr_t>(Function) - reinterpret_cast<uintptr_t>(Info.dli_fbase), Info.dli_fname};
}

[[noreturn]] void Fail(const std::string &Why) {
  fprintf(stderr, "SSE2 floor: %s\n", Why.c_str());
  exit(1);
}

// Every vector register with a marker in bits 128-255, Copy called, those
// bits read back. Legacy SSE instructions leave them alone; any VEX or EVEX
// instruction writing a register, and vzeroupper, clears or overwrites them.
// ymm16-31 too where AVX-512 has them: glibc's EVEX copies use only those.
alignas(32) const uint64_t kMarker[4] = {0, 0, 0xA5A5A5A5C3C3C3C3u, 0x5A5A5A5A3C3C3C3Cu};
constexpr int kLowRegisters = 16;
constexpr int kAllRegisters = 32;

#define REGISTERS_0_15(DO) DO(0) DO(1) DO(2) DO(3) DO(4) DO(5) DO(6) DO(7) DO(8) DO(9) DO(10) DO(11) DO(12) DO(13) DO(14) DO(15)
#define REGISTERS_16_31(DO) \
  DO(16) DO(17) DO(18) DO(19) DO(20) DO(21) DO(22) DO(23) DO(24) DO(25) DO(26) DO(27) DO(28) DO(29) DO(30) DO(31)
// The EVEX forms are needed because VEX cannot encode ymm16-31. Each STORE writes 16 bytes at n*16
// from rbx, so ymm3 lands at byte 48, which is Upper[3].
#define LOAD(n) "vmovdqu64 (%[marker]), %%ymm" #n "\n"
#define STORE(n) "vextracti32x4 $1, %%ymm" #n ", " #n "*16(%%rbx)\n"
#define LOAD_VEX(n) "vmovdqu (%[marker]), %%ymm" #n "\n"
#define STORE_VEX(n) "vextractf128 $1, %%ymm" #n ", " #n "*16(%%rbx)\n"
// The call with the red zone stepped over and the stack aligned; rbx (the
// results) survives it.
#define CALL_COPY                 \
  "mov %%rsp, %%r12\n"            \
  "sub $128, %%rsp\n"             \
  "and $-16, %%rsp\n"             \
  "call *%[copy]\n"               \
  "mov %%r12, %%rsp\n"
// rdi, rsi and rdx are absent because they are in/out operands of the asm. r12 holds the old stack
// pointer across the call, which works because the callee must preserve it.
#define CALL_CLOBBERS                                                                                            \
  "rax", "rcx", "r8", "r9", "r10", "r11", "r12", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", \
      "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

__attribute__((target("avx"))) void MarkAndCallVex(CopyFunction Copy, void *Destination, const void *Source,
                                                   size_t Length, uint64_t (*Upper)[2]) {
  __asm__ volatile(REGISTERS_0_15(LOAD_VEX) CALL_COPY REGISTERS_0_15(STORE_VEX)
                   : "+D"(Destination), "+S"(Source), "+d"(Length)
                   : [marker] "r"(kMarker), [copy] "r"(Copy), "b"(Upper)
                   : CALL_CLOBBERS);
}

__attribute__((target("avx512f,avx512vl"))) void MarkAndCallEvex(CopyFunction Copy, void *Destination,
                                                                 const void *Source, size_t Length,
                                                                 uint64_t (*Upper)[2]) {
  __asm__ volatile(REGISTERS_0_15(LOAD) REGISTERS_16_31(LOAD) CALL_COPY REGISTERS_0_15(STORE) REGISTERS_16_31(STORE)
                   : "+D"(Destination), "+S"(Source), "+d"(Length)
                   : [marker] "r"(kMarker), [copy] "r"(Copy), "b"(Upper)
                   : CALL_CLOBBERS, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                     "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// The processor must have AVX, or the marker loads fault. Without AVX-512VL only the first 16 rows
// of Upper are written, so the loop stops there.
bool KeepsUpperHalves(CopyFunction Copy, void *Destination, const void *Source, size_t Length) {
  alignas(16) uint64_t Upper[kAllRegisters][2];
  bool Evex = __builtin_cpu_supports("avx512vl");
  if (Evex) {
    MarkAndCallEvex(Copy, Destination, Source, Length, Upper);
  } else {
    MarkAndCallVex(Copy, Destination, Source, Length, Upper);
  }
  for (int Register = 0; Register < (Evex ? kAllRegisters : kLowRegisters); Register++) {
    if (Upper[Register][0] != kMarker[2] || Upper[Register][1] != kMarker[3]) {
      return false;
    }
  }
  return true;
}

// Every path the benchmarks take: short, 4 KiB, 0x41000 and past glibc's
// non-temporal threshold, forward and backward.
bool RunsNoVex(CopyFunction Copy) {
  constexpr size_t kLargest = 64u << 20;
  // The extra 4096 bytes equal the greatest Distance, so the largest copy still ends inside the
  // buffer.
  static std::vector<uint8_t> Buffer(kLargest + 4096, 0x5A);
  for (size_t Length : {size_t{40}, size_t{200}, size_t{4096}, size_t{0x41000}, kLargest}) {
    for (size_t Distance : {size_t{4096}, size_t{12}, size_t{1000}}) {
      // Destination above source first, then the two swapped: 200 bytes at distance 12 overlap, so
      // the first call has to preserve the tail and the second the head.
      if (!KeepsUpperHalves(Copy, Buffer.data() + Distance, Buffer.data(), Length) ||
          !KeepsUpperHalves(Copy, Buffer.data(), Buffer.data() + Distance, Length)) {
        return false;
      }
    }
  }
  return true;
}

Placement PlaceUnderTunables() {
  char Self[4096] = {};
  // readlink adds no terminator; the zeroed array and the byte held back supply it.
  if (readlink("/proc/self/exe", Self, sizeof(Self) - 1) <= 0) {
    Fail("cannot find this program");
  }
  std::string Command = std::string("GLIBC_TUNABLES=") + kTunables + " '" + Self + "' " + kReportMemmoveArgument;
  FILE *Report = popen(Command.c_str(), "r");
  if (Report == nullptr) {
    Fail("cannot run " + Command);
  }
  char Line[4096] = {};
  Placement Found;
  if (fgets(Line, sizeof(Line), Report) != nullptr) {
    char *Rest = nullptr;
    // For "18a0c0 /lib/libc.so.6" parsing stops at the space, giving 0x18a0c0; the path starts one
    // character later and ends before the newline.
    Found.Offset = strtoull(Line, &Rest, 16);
    Found.Library = std::string(Rest + 1, strcspn(Rest + 1, "\n"));
  }
  if (pclose(Report) != 0 || Found.Library.empty()) {
    Fail("no report from " + Command);
  }
  return Found;
}

}  // namespace

int ReportMemmove() {
  // dlsym runs glibc's selector and yields the chosen implementation, whereas &memmove may be a
  // linkage stub in the executable.
  Placement Own = PlaceOf(dlsym(RTLD_DEFAULT, "memmove"));
  if (Own.Library.empty()) {
    return 1;
  }
  printf("%" PRIxPTR " %s\n", Own.Offset, Own.Library.c_str());
  return 0;
}

CopyFunction Sse2FloorMemmove() {
  void *Picked = dlsym(RTLD_DEFAULT, "memmove");
  Placement Own = PlaceOf(Picked);
  Placement Restricted = PlaceUnderTunables();
  // The offset carries over only within the same library file.
  if (Own.Library.empty() || Restricted.Library != Own.Library) {
    Fail("memmove lies in " + Own.Library + " here and in " + Restricted.Library + " under the tunables");
  }
  Dl_info Info;
  dladdr(Picked, &Info);
  auto Floor = reinterpret_cast<CopyFunction>(reinterpret_cast<uintptr_t>(Info.dli_fbase) + Restricted.Offset);
  // Must come before RunsNoVex, whose marker loads are themselves AVX instructions.
  if (!__builtin_cpu_supports("avx")) {
    fprintf(stderr, "SSE2 floor: this processor has no AVX; glibc's memmove as it picks is the floor too\n");
    return Floor;
  }
  if (!RunsNoVex(Floor)) {
    Fail("glibc under the tunables still runs VEX instructions");
  }
  fprintf(stderr, "SSE2 floor: memmove at +0x%" PRIxPTR " under the tunables (+0x%" PRIxPTR " as glibc picks, %s)\n",
          Restricted.Offset, Own.Offset, RunsNoVex(reinterpret_cast<CopyFunction>(Picked)) ? "no VEX either" : "VEX");
  return Floor;
}
