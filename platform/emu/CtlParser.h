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

// False for bytes that are not such a structure.
bool ParseCtl(const uint8_t* data, size_t size, ParsedCtl& out);

// An object identifier's content octets as dotted text; false for a malformed one.
bool DecodeOid(const uint8_t* data, size_t size, std::string& out);

}  // namespace Platform::Emu
