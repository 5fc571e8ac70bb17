// The image's code as llvm-objdump disassembles it, cut into functions at
// the symbols of the linker map.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pe_image.h"

struct Function {
  std::string Name;
  uint64_t Start;
  uint64_t End;
};

struct Instruction {
  uint64_t Address;
  std::string Mnemonic;
  std::string Operands;
};

// Every map symbol in .text starts a function that ends where the next
// begins.
std::vector<Function> TextFunctions(const PeImage &Image, const std::string &MapPath);

// The index of the function holding Address, or Functions.size().
size_t FunctionAt(const std::vector<Function> &Functions, uint64_t Address);

// Disassembles ImagePath; returns an empty string or what went wrong.
std::string Disassemble(const std::string &ImagePath, std::vector<Instruction> *Instructions);
