#include "test_app/fault_report.h"

#include "common/bytes.h"
#include "test_app/test_context.h"

// 32 stubs, 16 bytes apart: each pushes its vector and joins FaultCommon,
// which calls FaultReport(vector, word above, next word, CR2).
__asm__(
    ".text\n"
    ".p2align 4\n"
    "FaultStubs:\n"
    ".irp vector,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
    ".p2align 4\n"
    "  pushq $\\vector\n"
    "  jmp FaultCommon\n"
    ".endr\n"
    "FaultCommon:\n"
    "  movq (%rsp), %rcx\n"
    "  movq 8(%rsp), %rdx\n"
    "  movq 16(%rsp), %r8\n"
    "  movq %cr2, %r9\n"
    "  andq $-16, %rsp\n"
    "  subq $32, %rsp\n"
    "  call FaultReport\n");

extern "C" UINT8 FaultStubs[];

// The word above the vector is the error code for vectors that push one
// (8, 10-14, 17, 21, 29, 30), else the faulting RIP.
extern "C" [[noreturn]] VOID FaultReport(UINT64 Vector, UINT64 Word1, UINT64 Word2, UINT64 Cr2) {
  Log(Line().Text("FAULT vector ").Dec(Vector).Text(" words ").Hex(Word1).Text(" ").Hex(Word2).Text(" cr2 ").Hex(Cr2));
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}

typedef struct __attribute__((packed)) {
  UINT16 Limit;
  UINT64 Base;
} DESCRIPTOR_TABLE_REGISTER;

VOID InstallFaultReporting(UINT8 *Storage) {
  DESCRIPTOR_TABLE_REGISTER Gdt;
  UINT16 CodeSelector;
  __asm__ volatile("cli; sgdt %0; movw %%cs, %1" : "=m"(Gdt), "=r"(CodeSelector));
  UINT8 *NewGdt = Storage + 0x1000;
  CopyBytes(NewGdt, (const VOID *)(UINTN)Gdt.Base, (UINTN)Gdt.Limit + 1 < 0x1000 ? (UINTN)Gdt.Limit + 1 : 0x1000);
  Gdt.Base = (UINT64)(UINTN)NewGdt;

  UINT64 *Idt = (UINT64 *)Storage;
  for (UINT64 Vector = 0; Vector < 32; Vector++) {
    UINT64 Handler = (UINT64)(UINTN)FaultStubs + Vector * 16;
    // Present 64-bit interrupt gate.
    Idt[Vector * 2] =
        (Handler & 0xFFFF) | ((UINT64)CodeSelector << 16) | (0x8EULL << 40) | ((Handler & 0xFFFF0000ULL) << 32);
    Idt[Vector * 2 + 1] = Handler >> 32;
  }
  DESCRIPTOR_TABLE_REGISTER IdtRegister = {32 * 16 - 1, (UINT64)(UINTN)Idt};
  __asm__ volatile("lgdt %0; lidt %1" : : "m"(Gdt), "m"(IdtRegister) : "memory");
}
