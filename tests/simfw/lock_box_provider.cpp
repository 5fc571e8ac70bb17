/*
 * Answers SMM communication calls as a lock box that restores saved blocks. A call goes from the
 * protocol entry through Serve to Communicate, which checks the envelope and works on a local copy
 * of the message; Restore then picks the outcome and the copy is written back. Transport errors
 * are the returned status, while the result of the restore itself travels in the message's
 * ReturnStatus.
 */
#include "lock_box_provider.h"

#include <algorithm>
#include <cstring>

#include "guids.h"
#include "service_call.h"

namespace simfw {

static constexpr UINTN kCommunicateHeaderSize = offsetof(LOCK_BOX_RESTORE_MESSAGE, Command);

static EFI_STATUS EFIAPI CommunicateEntry(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                          UINTN *CommSize) {
  // Read before the call is served: a null CommSize counts as 0, so no bytes are copied for the
  // log.
  UINTN Size = CommSize != nullptr ? *CommSize : 0;
  return Serve({"SmmCommunication.Communicate",
                Availability::BootTime,
                {This, CommBuffer, CommSize, Size},
                CopyBytes(CommBuffer, Size)},
               [&](Firmware &Fw) { return Fw.SmmCommunication()->Communicate(CommBuffer, CommSize); },
               {{OddOutput::ZeroSize, OddOutput::ShortSize}, [&](OddOutput How) {
                  // The restored length the lock box reports.
                  if (CommBuffer == nullptr || Size < sizeof(LOCK_BOX_RESTORE_MESSAGE)) return;
                  uint8_t *Length = static_cast<uint8_t *>(CommBuffer) + offsetof(LOCK_BOX_RESTORE_MESSAGE, Length);
                  UINT64 Restored;
                  std::memcpy(&Restored, Length, sizeof(Restored));
                  // A restored length of 4096 becomes 0 for ZeroSize and 2048 for ShortSize; the
                  // restored bytes stay as they are.
                  Restored = How == OddOutput::ZeroSize ? 0 : Restored / 2;
                  std::memcpy(Length, &Restored, sizeof(Restored));
                }});
}

LockBoxProvider::LockBoxProvider() : Protocol{CommunicateEntry} {}

void LockBoxProvider::Save(const EFI_GUID &Guid, const void *From, size_t Length) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(From);
  // Saving under the same GUID again replaces the entry. From must stay writable until the last
  // restore in place, which writes through this address.
  Entries[Guid] = {std::vector<uint8_t>(Bytes, Bytes + Length), reinterpret_cast<uint64_t>(From)};
}

const LockBoxAnswer &LockBoxProvider::AnswerFor(const EFI_GUID &Guid) const {
  auto Found = Answers.find(Guid);
  return Found != Answers.end() ? Found->second : DefaultAnswer;
}

// The message may lie at any address: it is read and written back whole.
EFI_STATUS LockBoxProvider::Communicate(VOID *CommBuffer, UINTN *CommSize) const {
  if (CommBuffer == nullptr || CommSize == nullptr || *CommSize < kCommunicateHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_RESTORE_MESSAGE Message = {};
  // Only the header is known to be present yet, so only that much is read.
  std::memcpy(&Message, CommBuffer, kCommunicateHeaderSize);
  if (Message.HeaderGuid != LOCK_BOX_COMMUNICATION_GUID) return EFI_NOT_FOUND;
  // The subtraction cannot wrap, since a size below the header was turned away above.
  if (Message.MessageLength > *CommSize - kCommunicateHeaderSize || *CommSize < sizeof(Message)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(&Message, CommBuffer, sizeof(Message));
  // The buffer stays untouched, so the caller finds whatever ReturnStatus it put there itself.
  if (AnswerFor(Message.Guid).How == LockBoxAnswer::Ignore) return EFI_SUCCESS;
  Restore(Message);
  std::memcpy(CommBuffer, &Message, sizeof(Message));
  return EFI_SUCCESS;
}

// A restore of a saved entry: into Buffer when it fits, else in place.
static void RestoreEntry(LOCK_BOX_RESTORE_MESSAGE &Message, const LockBoxEntry &Entry) {
  void *Buffer = reinterpret_cast<void *>(Message.Buffer);
  if (Buffer == nullptr) {
    std::copy(Entry.Bytes.begin(), Entry.Bytes.end(), reinterpret_cast<uint8_t *>(Entry.SavedFrom));
    Message.ReturnStatus = EFI_SUCCESS;
    return;
  }
  // With 100 bytes saved and a Length of 64, nothing is copied, Length becomes 100 and the status
  // is EFI_BUFFER_TOO_SMALL, so the caller learns the size to retry with.
  bool Fits = Message.Length >= Entry.Bytes.size();
  if (Fits) std::copy(Entry.Bytes.begin(), Entry.Bytes.end(), static_cast<uint8_t *>(Buffer));
  Message.Length = Entry.Bytes.size();
  Message.ReturnStatus = Fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

void LockBoxProvider::Restore(LOCK_BOX_RESTORE_MESSAGE &Message) const {
  const LockBoxAnswer &Answer = AnswerFor(Message.Guid);
  auto Found = Entries.find(Message.Guid);
  // Malformed requests are rejected before any configured answer applies, so even Refuse and Fixed
  // need a well-formed message.
  if (Message.Command != LOCK_BOX_COMMAND_RESTORE || Message.MessageLength < LOCK_BOX_RESTORE_PARAMETER_SIZE ||
      Message.DataLength != LOCK_BOX_RESTORE_PARAMETER_SIZE) {
    Message.ReturnStatus = EFI_INVALID_PARAMETER;
  } else if (Answer.How == LockBoxAnswer::Refuse) {
    Message.ReturnStatus = Answer.Status;
  } else if (Answer.How == LockBoxAnswer::Fixed) {
    if (Message.Buffer != 0) {
      // Contents are copied whole without looking at the request's Length, and the Length reported
      // next is set independently of them.
      std::copy(Answer.Contents.begin(), Answer.Contents.end(), reinterpret_cast<uint8_t *>(Message.Buffer));
    }
    Message.Length = Answer.Length;
    Message.ReturnStatus = EFI_SUCCESS;
  } else if (Found == Entries.end()) {
    Message.ReturnStatus = EFI_NOT_FOUND;
  } else {
    RestoreEntry(Message, Found->second);
  }
}

}  // namespace simfw
