// The image links no C library, yet the compiler may emit calls to these for
// structure copies and clears. They must not use boot services: runtime
// paths call them after ExitBootServices. Each carries no_builtin besides
// the image-wide flag, so that none can become a call to itself.
#include "core/memory.h"

typedef decltype(sizeof(0)) size_t;

extern "C" __attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, size_t Length) {
  return CopyMemory(Destination, Source, Length);
}

extern "C" __attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, size_t Length) {
  return CopyMemory(Destination, Source, Length);
}

extern "C" __attribute__((no_builtin)) void *memset(void *Buffer, int Value, size_t Length) {
  void *Dest = Buffer;
  __asm__ volatile("rep stosb" : "+D"(Dest), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}
