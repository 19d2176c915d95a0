/*
 * Walks the DER bytes of a signed catalog down to its trust list and notes where things lie
 * instead of copying them. ParseCtl opens the outer layers, ReadCtl steps through the list's
 * fields in order, and ReadSubjects gathers the entries. Each read is bounded by the end of the
 * enclosing element, and the next one starts at the previous element's End(), so a nested length
 * cannot reach past its parent. The resulting spans are offsets into the caller's buffer and mean
 * nothing without those bytes.
 */
#include "platform/emu/CtlParser.h"

namespace Platform::Emu {
namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagContext0 = 0xA0;

constexpr const char* kSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kCtlContent = "1.3.6.1.4.1.311.10.1";

// The element is handed back as well as the text, because callers go on reading at its End().
bool ReadOid(const uint8_t* data, size_t pos, size_t limit, std::string& text, DerElement& out) {
  return ExpectDer(data, pos, limit, kTagOid, out) && DecodeOid(data + out.content, out.length, text);
}

// The trusted subjects: SEQUENCE OF SEQUENCE { OCTET STRING identifier, SET attributes OPTIONAL }.
bool ReadSubjects(const uint8_t* data, const DerElement& list, ParsedCtl& out) {
  size_t pos = list.content;
  while (pos < list.End()) {
    DerElement subject, identifier;
    if (!ExpectDer(data, pos, list.End(), kTagSequence, subject)) return false;
    if (!ExpectDer(data, subject.content, subject.End(), kTagOctetString, identifier)) return false;
    ByteSpan attributes;
    // A set, when present, must fill the rest of the subject. Its span takes in the tag and length
    // bytes, whereas the identifier's span is content only.
    if (identifier.End() < subject.End()) {
      DerElement set;
      if (!ExpectDer(data, identifier.End(), subject.End(), kTagSet, set) || set.End() != subject.End()) return false;
      attributes = {set.start, set.End() - set.start};
    }
    // Both lists grow together, even for an empty set, so that one index serves for both.
    out.identifiers.push_back({identifier.content, identifier.length});
    out.attributes.push_back(attributes);
    pos = subject.End();
  }
  return true;
}

// CTL ::= SEQUENCE { version INTEGER OPTIONAL, subjectUsage SEQUENCE, listIdentifier OCTET
// STRING OPTIONAL, sequenceNumber INTEGER OPTIONAL, thisUpdate time, nextUpdate time OPTIONAL,
// subjectAlgorithm AlgorithmIdentifier, trustedSubjects SEQUENCE OPTIONAL, extensions [0] OPTIONAL }
bool ReadCtl(const uint8_t* data, const DerElement& ctl, ParsedCtl& out) {
  const size_t end = ctl.End();
  // `item` is always one element ahead of `pos`: an optional field is recognised by its tag and
  // stepped over, otherwise the same element is tested as the next field.
  DerElement item;
  size_t pos = ctl.content;
  if (!ReadDer(data, pos, end, item)) return false;
  if (item.tag == kTagInteger) {
    pos = item.End();
    if (!ReadDer(data, pos, end, item)) return false;
  }
  if (item.tag != kTagSequence) return false;
  pos = item.End();
  if (!ReadDer(data, pos, end, item)) return false;
  if (item.tag == kTagOctetString) {
    pos = item.End();
    if (!ReadDer(data, pos, end, item)) return false;
  }
  if (item.tag == kTagInteger) {
    pos = item.End();
    if (!ReadDer(data, pos, end, item)) return false;
  }
  if (item.tag != kTagUtcTime && item.tag != kTagGeneralizedTime) return false;
  pos = item.End();
  if (!ReadDer(data, pos, end, item)) return false;
  if (item.tag == kTagUtcTime || item.tag == kTagGeneralizedTime) {
    pos = item.End();
    if (!ReadDer(data, pos, end, item)) return false;
  }
  if (item.tag != kTagSequence) return false;
  DerElement oid;
  if (!ReadOid(data, item.content, item.End(), out.subjectAlgorithm, oid)) return false;
  if (oid.End() < item.End()) out.algorithmParameters = {oid.End(), item.End() - oid.End()};
  pos = item.End();
  // An element that is not a SEQUENCE leaves `pos` where it was, so the check below reads it again
  // as the extensions.
  if (pos < end && ReadDer(data, pos, end, item) && item.tag == kTagSequence) {
    if (!ReadSubjects(data, item, out)) return false;
    pos = item.End();
  }
  if (pos < end) {
    if (!ReadDer(data, pos, end, item) || item.tag != kTagContext0 || item.End() != end) return false;
  }
  return true;
}

}  // namespace

bool ReadDer(const uint8_t* data, size_t pos, size_t limit, DerElement& out) {
  // The first test keeps the subtraction from wrapping; two bytes are the least a tag and a length
  // take.
  if (pos >= limit || limit - pos < 2) return false;
  out.start = pos;
  out.tag = data[pos++];
  if ((out.tag & 0x1F) == 0x1F) return false;
  const uint8_t first = data[pos++];
  size_t length = first;
  // Long form: the low seven bits count the length bytes that follow, so 82 01 0A means 1 * 256 +
  // 10 = 266.
  if (first & 0x80) {
    const size_t count = first & 0x7F;
    if (count == 0 || count > 4 || limit - pos < count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[pos++];
  }
  // Comparing with the room left, not adding to `pos`, avoids overflow and guarantees End() <=
  // limit.
  if (length > limit - pos) return false;
  out.content = pos;
  out.length = length;
  return true;
}

bool ExpectDer(const uint8_t* data, size_t pos, size_t limit, uint8_t tag, DerElement& out) {
  return ReadDer(data, pos, limit, out) && out.tag == tag;
}

bool DecodeOid(const uint8_t* data, size_t size, std::string& out) {
  out.clear();
  // A set high bit promises another byte, so an identifier cannot end on one.
  if (size == 0 || (data[size - 1] & 0x80)) return false;
  uint64_t value = 0;
  bool firstArc = true;
  for (size_t i = 0; i < size; ++i) {
    if (value == 0 && data[i] == 0x80) return false;  // padded arc
    if (value > (UINT64_MAX >> 7)) return false;
    value = (value << 7) | (data[i] & 0x7F);
    if (data[i] & 0x80) continue;
    if (firstArc) {
      // The first number packs two arcs as 40 * top + second, with top at most 2: 43 gives 1.3 and
      // 85 gives 2.5.
      const uint64_t top = value < 80 ? value / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      firstArc = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return true;
}

bool ParseCtl(const uint8_t* data, size_t size, ParsedCtl& out) {
  out = ParsedCtl{};
  if (data == nullptr) return false;
  DerElement info, oid, wrapper, signedData, version, digests, encap;
  std::string type;
  if (!ExpectDer(data, 0, size, kTagSequence, info)) return false;
  if (!ReadOid(data, info.content, info.End(), type, oid) || type != kSignedData) return false;
  if (!ExpectDer(data, oid.End(), info.End(), kTagContext0, wrapper)) return false;
  if (!ExpectDer(data, wrapper.content, wrapper.End(), kTagSequence, signedData)) return false;
  if (!ExpectDer(data, signedData.content, signedData.End(), kTagInteger, version)) return false;
  if (!ExpectDer(data, version.End(), signedData.End(), kTagSet, digests)) return false;
  if (!ExpectDer(data, digests.End(), signedData.End(), kTagSequence, encap)) return false;
  if (!ReadOid(data, encap.content, encap.End(), type, oid) || type != kCtlContent) return false;
  DerElement explicitContent, ctl;
  if (!ExpectDer(data, oid.End(), encap.End(), kTagContext0, explicitContent)) return false;
  size_t pos = explicitContent.content;
  size_t limit = explicitContent.End();
  DerElement octets;
  // Some encoders wrap the content in an OCTET STRING.
  if (ExpectDer(data, pos, limit, kTagOctetString, octets)) {
    // From here the list is bounded by the OCTET STRING, not by the wrapper around it.
    pos = octets.content;
    limit = octets.End();
  }
  if (!ExpectDer(data, pos, limit, kTagSequence, ctl)) return false;
  out.content = {ctl.start, ctl.End() - ctl.start};
  return ReadCtl(data, ctl, out);
}

}  // namespace Platform::Emu
