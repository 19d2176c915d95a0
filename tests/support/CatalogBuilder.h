/*
 * Builds the bytes from the inside out: each function returns a finished encoding by value, which
 * the next one takes as content, so every length is computed over bytes already final. CtlContent
 * lays out the list's fields in a fixed order, and Catalog wraps the result in the outer layers.
 * No state is shared, and equal arguments give equal bytes.
 */
#pragma once
// Catalog files built from parts: a PKCS#7 SignedData (without signers) whose content is a trust
// list of member identifiers, encoded in DER. Options add the CTL's optional fields, so that a
// test can reach each branch of a reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace TestSupport {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kHexMembers = "1.3.6.1.4.1.311.12.1.2";
inline constexpr const char* kRawMembers = "1.3.6.1.4.1.311.12.1.3";

// One tag-length-value element. Sizes below 0x80 take a single length byte; larger ones take a
// count byte, then the size in as few big-endian bytes as possible: 300 becomes 82 01 2C. Empty
// content gives the tag and 00.
inline Bytes Der(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t size = content.size();
  if (size < 0x80) {
    out.push_back(static_cast<uint8_t>(size));
  } else {
    Bytes length;
    for (size_t rest = size; rest > 0; rest >>= 8) length.insert(length.begin(), static_cast<uint8_t>(rest));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Needs at least two arcs, since the first two are read unchecked and share one number: "1.3"
// becomes 1 * 40 + 3 = 0x2B.
inline Bytes Oid(const std::string& dotted) {
  std::vector<uint64_t> arcs;
  for (size_t pos = 0; pos <= dotted.size();) {
    const size_t dot = dotted.find('.', pos);
    // After the last dot `dot` is npos, so the count is huge and substr cuts it at the end of the
    // text.
    arcs.push_back(std::strtoull(dotted.substr(pos, dot - pos).c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  Bytes content;
  // Base 128, highest group first, with the top bit set on all but the last byte: 311 becomes 82
  // 37.
  auto put = [&](uint64_t value) {
    Bytes group{static_cast<uint8_t>(value & 0x7F)};
    for (value >>= 7; value > 0; value >>= 7) group.insert(group.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    content.insert(content.end(), group.begin(), group.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return Der(0x06, content);
}

// A member identifier of the hexadecimal kind: the hash as UTF-16LE text.
inline Bytes HexIdentifier(const Bytes& hash, bool upper = true) {
  // Each hash byte gives four bytes, high digit first: 0xAB becomes 41 00 42 00. No terminator
  // follows.
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  Bytes out;
  for (uint8_t byte : hash) {
    for (uint8_t digit : {static_cast<uint8_t>(byte >> 4), static_cast<uint8_t>(byte & 0x0F)}) {
      out.push_back(static_cast<uint8_t>(digits[digit]));
      out.push_back(0);
    }
  }
  return out;
}

// Takes the text as it stands, low byte first, without checking for hexadecimal digits, so
// malformed identifiers can be built too.
inline Bytes HexText(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

struct CatalogOptions {
  // Not derived from the identifiers: a caller passing HexIdentifier output sets kHexMembers here
  // itself.
  std::string algorithm = kRawMembers;
  std::string contentType = "1.3.6.1.4.1.311.10.1";
  bool version = false;
  bool listIdentifier = true;
  bool sequenceNumber = false;
  bool nextUpdate = false;
  bool extensions = false;
  bool attributes = true;         // each member gets an attribute set
  bool wrapInOctetString = false;  // the content inside an OCTET STRING
};

// The trust list itself, the SignedData's content.
inline Bytes CtlContent(const std::vector<Bytes>& identifiers, const CatalogOptions& options = {}) {
  const Bytes time = Der(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  Bytes ctl;
  if (options.version) ctl = Join({ctl, Der(0x02, {0x01})});
  ctl = Join({ctl, Der(0x30, Oid("1.3.6.1.4.1.311.12.1.1"))});
  if (options.listIdentifier) ctl = Join({ctl, Der(0x04, {0x11, 0x22, 0x33})});
  if (options.sequenceNumber) ctl = Join({ctl, Der(0x02, {0x05})});
  ctl = Join({ctl, time});
  // Same tag and value as the time before it, so only its position tells a reader which is which.
  if (options.nextUpdate) ctl = Join({ctl, time});
  ctl = Join({ctl, Der(0x30, Join({Oid(options.algorithm), Der(0x05, {})}))});
  Bytes subjects;
  for (const Bytes& id : identifiers) {
    Bytes subject = Der(0x04, id);
    if (options.attributes) subject = Join({subject, Der(0x31, Der(0x30, Join({Oid("1.3.6.1.4.1.311.12.2.1"), Der(0x31, Der(0x04, {1}))})))});
    subjects = Join({subjects, Der(0x30, subject)});
  }
  // Without identifiers the member sequence is left out altogether, not written empty.
  if (!identifiers.empty()) ctl = Join({ctl, Der(0x30, subjects)});
  if (options.extensions) ctl = Join({ctl, Der(0xA0, Der(0x30, {}))});
  return Der(0x30, ctl);
}

inline Bytes Catalog(const std::vector<Bytes>& identifiers, const CatalogOptions& options = {}) {
  Bytes content = CtlContent(identifiers, options);
  // PKCS#7 puts the content straight into the [0] element; the octet string is the form CMS uses.
  if (options.wrapInOctetString) content = Der(0x04, content);
  const Bytes encapsulated = Der(0x30, Join({Oid(options.contentType), Der(0xA0, content)}));
  const Bytes digests = Der(0x31, Der(0x30, Join({Oid("1.3.14.3.2.26"), Der(0x05, {})})));
  const Bytes signedData = Der(0x30, Join({Der(0x02, {0x01}), digests, encapsulated, Der(0x31, {})}));
  return Der(0x30, Join({Oid("1.2.840.113549.1.7.2"), Der(0xA0, signedData)}));
}

// A hash of `size` bytes that differs with `seed`.
inline Bytes Hash(uint8_t seed, size_t size = 20) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i);
  return out;
}

}  // namespace TestSupport
