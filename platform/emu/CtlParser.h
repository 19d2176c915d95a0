#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The DER walk behind the emulated CTL calls: a catalog is a PKCS#7 SignedData whose content is
// a certificate trust list. Every length is checked against the bytes, since catalogs arrive
// from disk and through driver sections.
namespace Platform::Emu {

struct ByteSpan {
  size_t offset = 0;
  size_t length = 0;
};

struct ParsedCtl {
  std::string subjectAlgorithm;  // dotted text
  ByteSpan algorithmParameters;  // whole encoding of the parameters, empty without them
  ByteSpan content;              // the CTL's own encoding
  std::vector<ByteSpan> identifiers;
  std::vector<ByteSpan> attributes;  // one per identifier, empty without a set
};

// One DER element: its tag, where its content lies and where the element ends.
struct DerElement {
  uint8_t tag = 0;
  size_t start = 0;  // first byte of the tag
  size_t content = 0;
  size_t length = 0;
  size_t End() const { return content + length; }
};

// Reads the element at `pos` within [pos, limit). Only low tag numbers and definite lengths of
// up to four bytes: DER allows nothing else in these structures.
bool ReadDer(const uint8_t* data, size_t pos, size_t limit, DerElement& out);
// Reads an element that must carry `tag`.
bool ExpectDer(const uint8_t* data, size_t pos, size_t limit, uint8_t tag, DerElement& out);

// False for bytes that are not such a structure.
bool ParseCtl(const uint8_t* data, size_t size, ParsedCtl& out);

// An object identifier's content octets as dotted text; false for a malformed one.
bool DecodeOid(const uint8_t* data, size_t size, std::string& out);

}  // namespace Platform::Emu
