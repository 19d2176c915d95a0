// The CTL calls of platform/Catalogs.h over the emulation's DER walk.
#include "platform/Catalogs.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/LastError.h"
#include "platform/emu/CtlParser.h"

namespace Platform {
namespace {

// What a context owns; the public record comes first, so the context's address is the holder's.
struct CtlHolder {
  CTL_CONTEXT context{};
  // Lies in the holder because context.pCtlInfo points at it for as long as the context lives.
  CTL_INFO info{};
  Emu::ParsedCtl parsed;
  std::vector<uint8_t> copy;  // the bytes, unless the caller keeps them
};
// CertEnumSubjectInSortedCTL and CertFreeCTLContext cast the public pointer straight back to the
// holder, which holds only while the context sits at offset 0.
static_assert(offsetof(CtlHolder, context) == 0);

}  // namespace

// Parses the bytes once into a holder and fills the public record with pointers into those bytes
// and into the holder itself. Nothing in the record is allocated separately, so freeing the holder
// ends it all.
const CTL_CONTEXT* CertCreateContext(uint32_t contextType, uint32_t encodingType, const uint8_t* encoded,
                                     uint32_t encodedSize, uint32_t flags, void* /*createPara*/) {
  if (contextType != kCertStoreCtlContext || encodingType != (kX509AsnEncoding | kPkcs7AsnEncoding) ||
      !(flags & kCertCreateContextSortedFlag) || (encoded == nullptr && encodedSize > 0)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* holder = new (std::nothrow) CtlHolder();
  if (holder == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  const uint8_t* bytes = encoded;
  if (!(flags & kCertCreateContextNoCopyFlag)) {
    // The copy is made before the parse and not changed afterwards, since the record keeps raw
    // pointers into it.
    holder->copy.assign(encoded, encoded + encodedSize);
    bytes = holder->copy.data();
  }
  if (!Emu::ParseCtl(bytes, encodedSize, holder->parsed)) {
    delete holder;
    SetLastError(kCryptErrorAsn1BadTag);
    return nullptr;
  }
  // The parse yields offsets, which become addresses on this base. The const is dropped because
  // the Windows records declare plain pointers.
  auto* base = const_cast<uint8_t*>(bytes);
  const Emu::ParsedCtl& parsed = holder->parsed;
  holder->info.dwVersion = 0;
  holder->info.SubjectAlgorithm.pszObjId = const_cast<char*>(parsed.subjectAlgorithm.c_str());
  holder->info.SubjectAlgorithm.Parameters = {static_cast<uint32_t>(parsed.algorithmParameters.length),
                                              base + parsed.algorithmParameters.offset};
  holder->context.dwMsgAndCertEncodingType = encodingType;
  holder->context.pbCtlEncoded = base;
  holder->context.cbCtlEncoded = encodedSize;
  holder->context.pCtlInfo = &holder->info;
  holder->context.pbCtlContent = base + parsed.content.offset;
  holder->context.cbCtlContent = static_cast<uint32_t>(parsed.content.length);
  return &holder->context;
}

// The position is a plain number held in a pointer. With two members, null reads index 0 and
// stores 1, then 1 reads the second and stores 2; the third call finds 2 out of range and leaves
// the position as it is.
bool CertEnumSubjectInSortedCTL(const CTL_CONTEXT* ctl, void** nextSubject, CRYPT_DATA_BLOB* subjectIdentifier,
                                CRYPT_DATA_BLOB* encodedAttributes) {
  if (ctl == nullptr || nextSubject == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const auto* holder = reinterpret_cast<const CtlHolder*>(ctl);
  // The position is the index of the next member.
  const auto index = reinterpret_cast<uintptr_t>(*nextSubject);
  if (index >= holder->parsed.identifiers.size()) {
    SetLastError(kCryptErrorNotFound);
    return false;
  }
  uint8_t* base = ctl->pbCtlEncoded;
  const Emu::ByteSpan& id = holder->parsed.identifiers[index];
  // Read at the same index as the identifier and without a check of its own, so both lists must be
  // equally long.
  const Emu::ByteSpan& attributes = holder->parsed.attributes[index];
  if (subjectIdentifier != nullptr) *subjectIdentifier = {static_cast<uint32_t>(id.length), base + id.offset};
  // A member without attributes gets size 0 and a null pointer rather than an address in the
  // bytes.
  if (encodedAttributes != nullptr)
    *encodedAttributes = {static_cast<uint32_t>(attributes.length), attributes.length ? base + attributes.offset : nullptr};
  *nextSubject = reinterpret_cast<void*>(index + 1);
  return true;
}

bool CertFreeCTLContext(const CTL_CONTEXT* ctl) {
  // Takes the copied bytes and the parsed lists along, so blobs handed out by the walk over a
  // copied catalog end here too. Deleting null does nothing.
  delete reinterpret_cast<const CtlHolder*>(ctl);
  return true;
}

}  // namespace Platform
