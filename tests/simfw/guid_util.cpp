/*
 * Formats a GUID as 36 characters of uppercase hex in five dashed groups, and lets gtest print it
 * that way.
 */
#include "guid_util.h"

#include <cstdio>

void PrintTo(const EFI_GUID &Guid, std::ostream *Out) { *Out << simfw::GuidToText(Guid); }

namespace simfw {

std::string GuidToText(const EFI_GUID &Guid) {
  // The 36 characters and the terminator fit with room to spare.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

}  // namespace simfw
