// The images link no C library; the compiler may still emit these.
typedef decltype(sizeof(0)) size_t;

extern "C" void *memcpy(void *Destination, const void *Source, size_t Length) {
  // The instruction advances its pointer registers, so it works on a copy and the original pointer
  // can be returned.
  void *Dest = Destination;
  __asm__ volatile("rep movsb" : "+D"(Dest), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}

// Only the low byte of Value is stored, Length times.
extern "C" void *memset(void *Buffer, int Value, size_t Length) {
  void *Dest = Buffer;
  __asm__ volatile("rep stosb" : "+D"(Dest), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}

// Bytes compare as unsigned, so 0x80 sorts above 0x7F; a Length of 0 gives 0.
extern "C" int memcmp(const void *First, const void *Second, size_t Length) {
  const unsigned char *A = (const unsigned char *)First;
  const unsigned char *B = (const unsigned char *)Second;
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}
