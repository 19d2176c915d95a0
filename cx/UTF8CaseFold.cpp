#include "cx/UTF8CaseFold.h"

#include <array>
#include <cstddef>

namespace Z::Str {
namespace {

// One run of the lower-case table: every code point from first to last (every second one when
// alternate, the capital and small letters that take turns) maps to itself plus offset.
struct Run {
  uint32_t first;
  uint32_t last;
  int32_t offset;
  bool alternate;
};

// The kit's own map of 1475 capitals, not the Unicode simple mapping: it adds name-based pairs
// (modifier capitals, mathematical, parenthesized and tag letters) and leaves out others
// (U+0130, U+0189, the title-case digraphs, Cherokee, the Kelvin, Ohm and Angstrom signs).
constexpr Run kRuns[] = {
    {0x0041, 0x005A, +0x20, false}, {0x00C0, 0x00D6, +0x20, false}, {0x00D8, 0x00DE, +0x20, false},
    {0x0391, 0x03A1, +0x20, false}, {0x03A3, 0x03AB, +0x20, false}, {0x0410, 0x042F, +0x20, false},
    {0xFF21, 0xFF3A, +0x20, false}, {0xE0041, 0xE005A, +0x20, false},
    {0x0100, 0x012E, +1, true}, {0x0132, 0x0136, +1, true}, {0x0139, 0x0147, +1, true},
    {0x014A, 0x0176, +1, true}, {0x0179, 0x017D, +1, true}, {0x0182, 0x0184, +1, true},
    {0x0187, 0x0187, +1, true}, {0x018B, 0x018B, +1, true}, {0x0191, 0x0191, +1, true},
    {0x0198, 0x0198, +1, true}, {0x01A0, 0x01A4, +1, true}, {0x01A7, 0x01A7, +1, true},
    {0x01AC, 0x01AC, +1, true}, {0x01AF, 0x01AF, +1, true}, {0x01B3, 0x01B5, +1, true},
    {0x01B8, 0x01B8, +1, true}, {0x01BC, 0x01BC, +1, true}, {0x01CD, 0x01DB, +1, true},
    {0x01DE, 0x01EE, +1, true}, {0x01F4, 0x01F4, +1, true}, {0x01F8, 0x021E, +1, true},
    {0x0222, 0x0232, +1, true}, {0x023B, 0x023B, +1, true}, {0x0241, 0x0241, +1, true},
    {0x0246, 0x0248, +1, true}, {0x024C, 0x024E, +1, true}, {0x0370, 0x0372, +1, true},
    {0x0376, 0x0376, +1, true}, {0x03E2, 0x03EE, +1, true}, {0x03F7, 0x03F7, +1, true},
    {0x03FA, 0x03FA, +1, true}, {0x0460, 0x0480, +1, true}, {0x048A, 0x04BE, +1, true},
    {0x04C1, 0x04CD, +1, true}, {0x04D0, 0x0526, +1, true}, {0x1E00, 0x1E94, +1, true},
    {0x1EA0, 0x1EFE, +1, true}, {0x2112, 0x2112, +1, true}, {0x2145, 0x2145, +1, true},
    {0x2C60, 0x2C60, +1, true}, {0x2C67, 0x2C6B, +1, true}, {0x2C72, 0x2C72, +1, true},
    {0x2C75, 0x2C75, +1, true}, {0x2C80, 0x2CE2, +1, true}, {0x2CEB, 0x2CED, +1, true},
    {0xA640, 0xA66C, +1, true}, {0xA680, 0xA696, +1, true}, {0xA722, 0xA72E, +1, true},
    {0xA732, 0xA76E, +1, true}, {0xA779, 0xA77B, +1, true}, {0xA77E, 0xA786, +1, true},
    {0xA78B, 0xA78B, +1, true}, {0xA790, 0xA790, +1, true}, {0xA7A0, 0xA7A8, +1, true},
    {0x1D7CA, 0x1D7CA, +1, true}, {0x1F520, 0x1F520, +1, true},
    {0x01C4, 0x01C4, +2, false}, {0x01C7, 0x01C7, +2, false}, {0x01CA, 0x01CA, +2, false},
    {0x01F1, 0x01F1, +2, false},
    {0x1D3C, 0x1D3C, +0x16, false},
    {0x1D2C, 0x1D2C, +0x17, false}, {0x1D39, 0x1D39, +0x17, false}, {0x1D40, 0x1D41, +0x17, false},
    {0x1D30, 0x1D31, +0x18, false}, {0x1D37, 0x1D37, +0x18, false}, {0x1D3E, 0x1D3E, +0x18, false},
    {0x1D2E, 0x1D2E, +0x19, false},
    {0x1D33, 0x1D33, +0x1A, false}, {0x24B6, 0x24CF, +0x1A, false},
    {0x1D400, 0x1D419, +0x1A, false}, {0x1D434, 0x1D43A, +0x1A, false},
    {0x1D43C, 0x1D44D, +0x1A, false}, {0x1D468, 0x1D481, +0x1A, false},
    {0x1D49C, 0x1D49C, +0x1A, false}, {0x1D49E, 0x1D49F, +0x1A, false},
    {0x1D4A5, 0x1D4A6, +0x1A, false}, {0x1D4A9, 0x1D4A9, +0x1A, false},
    {0x1D4AB, 0x1D4AC, +0x1A, false}, {0x1D4AE, 0x1D4B5, +0x1A, false},
    {0x1D4D0, 0x1D4E9, +0x1A, false}, {0x1D504, 0x1D505, +0x1A, false},
    {0x1D507, 0x1D50A, +0x1A, false}, {0x1D50D, 0x1D514, +0x1A, false},
    {0x1D516, 0x1D51C, +0x1A, false}, {0x1D538, 0x1D539, +0x1A, false},
    {0x1D53B, 0x1D53E, +0x1A, false}, {0x1D540, 0x1D544, +0x1A, false},
    {0x1D546, 0x1D546, +0x1A, false}, {0x1D54A, 0x1D550, +0x1A, false},
    {0x1D56C, 0x1D585, +0x1A, false}, {0x1D5A0, 0x1D5B9, +0x1A, false},
    {0x1D5D4, 0x1D5ED, +0x1A, false}, {0x1D608, 0x1D621, +0x1A, false},
    {0x1D63C, 0x1D655, +0x1A, false}, {0x1D670, 0x1D689, +0x1A, false},
    {0x1D6A8, 0x1D6B8, +0x1A, false}, {0x1D6BA, 0x1D6C0, +0x1A, false},
    {0x1D6E2, 0x1D6F2, +0x1A, false}, {0x1D6F4, 0x1D6FA, +0x1A, false},
    {0x1D71C, 0x1D72C, +0x1A, false}, {0x1D72E, 0x1D734, +0x1A, false},
    {0x1D756, 0x1D766, +0x1A, false}, {0x1D768, 0x1D76E, +0x1A, false},
    {0x1D790, 0x1D7A0, +0x1A, false}, {0x1D7A2, 0x1D7A8, +0x1A, false},
    {0x2132, 0x2132, +0x1C, false},
    {0x0388, 0x038A, +0x25, false},
    {0x0386, 0x0386, +0x26, false},
    {0x10400, 0x10427, +0x28, false},
    {0x0531, 0x0556, +0x30, false}, {0x2C00, 0x2C2E, +0x30, false},
    {0x038E, 0x038F, +0x3F, false},
    {0x038C, 0x038C, +0x40, false},
    {0x0244, 0x0244, +0x45, false},
    {0x0245, 0x0245, +0x47, false},
    {0x0400, 0x040F, +0x50, false},
    {0x018E, 0x018F, +0xCA, false},
    {0x0190, 0x0190, +0xCB, false},
    {0x018A, 0x018A, +0xCD, false}, {0x0193, 0x0193, +0xCD, false},
    {0x0186, 0x0186, +0xCE, false},
    {0x0194, 0x0194, +0xCF, false},
    {0x0197, 0x0197, +0xD1, false},
    {0x0181, 0x0181, +0xD2, false},
    {0x0196, 0x0196, +0xD3, false}, {0x019C, 0x019C, +0xD3, false},
    {0x019D, 0x019D, +0xD5, false},
    {0x01B1, 0x01B2, +0xD9, false},
    {0x01A9, 0x01A9, +0xDA, false}, {0x01AE, 0x01AE, +0xDA, false},
    {0x01B7, 0x01B7, +0xDB, false},
    {0x10A0, 0x10C5, +0x1C60, false},
    {0x023E, 0x023E, +0x2A28, false},
    {0x023A, 0x023A, +0x2A2B, false},
    {0x2130, 0x2130, -1, false}, {0x213E, 0x213E, -1, false},
    {0x213F, 0x213F, -3, false},
    {0x1FEC, 0x1FEC, -7, false},
    {0x1F08, 0x1F0F, -8, false}, {0x1F18, 0x1F1D, -8, false}, {0x1F28, 0x1F2F, -8, false},
    {0x1F38, 0x1F3F, -8, false}, {0x1F48, 0x1F4D, -8, false}, {0x1F59, 0x1F59, -8, false},
    {0x1F5B, 0x1F5B, -8, false}, {0x1F5D, 0x1F5D, -8, false}, {0x1F5F, 0x1F5F, -8, false},
    {0x1F68, 0x1F6F, -8, false}, {0x1FB8, 0x1FB9, -8, false}, {0x1FD8, 0x1FD9, -8, false},
    {0x1FE8, 0x1FE9, -8, false},
    {0x1FBA, 0x1FBA, -0x4A, false},
    {0x1FC8, 0x1FC8, -0x56, false}, {0x1FCA, 0x1FCA, -0x56, false},
    {0x1FDA, 0x1FDA, -0x64, false},
    {0x1FEA, 0x1FEA, -0x70, false},
    {0x0178, 0x0178, -0x79, false},
    {0x1FFA, 0x1FFA, -0x7E, false},
    {0x1FF8, 0x1FF8, -0x80, false},
    {0x0220, 0x0220, -0x82, false}, {0x03FD, 0x03FF, -0x82, false},
    {0x023D, 0x023D, -0xA3, false},
    {0x0243, 0x0243, -0xC3, false},
    {0x2C63, 0x2C63, -0xEE6, false},
    {0x2C7D, 0x2C7D, -0xF22, false},
    {0x1D38, 0x1D38, -0x1A57, false},
    {0x1D34, 0x1D34, -0x1A84, false}, {0x1D36, 0x1D36, -0x1A84, false},
    {0x1D42, 0x1D42, -0x1A8B, false},
    {0x1D3F, 0x1D3F, -0x1A8C, false},
    {0x1E9E, 0x1E9E, -0x1DBF, false},
    {0x2C64, 0x2C64, -0x29E7, false},
    {0x2C62, 0x2C62, -0x29F7, false},
    {0x2C6E, 0x2C6E, -0x29FD, false},
    {0x2C6D, 0x2C6D, -0x2A1C, false},
    {0x2C70, 0x2C70, -0x2A1E, false},
    {0x2C6F, 0x2C6F, -0x2A1F, false},
    {0x2C7E, 0x2C7F, -0x2A3F, false},
    {0xA77D, 0xA77D, -0x8A04, false},
    {0xA78D, 0xA78D, -0xA528, false},
    {0x1F110, 0x1F129, -0x1CC74, false},
};

// Lookup is keyed by the bit groups a UTF-8 encoding already carries: bits 12 and up pick a
// group, bits 6-11 a block of 64 within it, bits 0-5 the entry. Most of the table is empty, so
// only groups and blocks that hold a pair are stored.
constexpr size_t kGroupSlots = 0x110;  // code points up to U+10FFFF
constexpr size_t kBlockSlots = kGroupSlots * 64;

// Counts the distinct keys of the mapped code points, to size the stored groups and blocks.
template <size_t Slots, typename Key>
constexpr size_t CountDistinct(Key key) {
  std::array<bool, Slots> seen{};
  size_t count = 0;
  for (const Run& run : kRuns) {
    for (uint32_t cp = run.first; cp <= run.last; cp += run.alternate ? 2 : 1) {
      if (!seen[key(cp)]) {
        seen[key(cp)] = true;
        ++count;
      }
    }
  }
  return count;
}

constexpr size_t kGroups = CountDistinct<kGroupSlots>([](uint32_t cp) { return cp >> 12; });
constexpr size_t kBlocks = CountDistinct<kBlockSlots>([](uint32_t cp) { return cp >> 6; });
static_assert(kGroups < 256 && kBlocks < 256, "group and block numbers are stored in a byte");

struct FoldTable {
  std::array<uint8_t, kGroupSlots> group{};                 // bits 12+ -> group + 1, 0 for none
  std::array<std::array<uint8_t, 64>, kGroups> block{};     // bits 6-11 -> block + 1
  std::array<std::array<int32_t, 64>, kBlocks> offset{};    // bits 0-5 -> offset, 0 unmapped

  // The offset of the code point with these bit groups, 0 when it has no partner.
  constexpr int32_t Offset(uint32_t high, uint32_t middle, uint32_t low) const {
    const uint8_t g = group[high];
    if (g == 0) {
      return 0;
    }
    const uint8_t b = block[g - 1][middle];
    return b == 0 ? 0 : offset[b - 1][low];
  }
};

// Spreads the runs over the groups and blocks at compile time.
constexpr FoldTable MakeFoldTable() {
  FoldTable table;
  size_t groups = 0;
  size_t blocks = 0;
  for (const Run& run : kRuns) {
    for (uint32_t cp = run.first; cp <= run.last; cp += run.alternate ? 2 : 1) {
      uint8_t& g = table.group[cp >> 12];
      if (g == 0) {
        g = static_cast<uint8_t>(++groups);
      }
      uint8_t& b = table.block[g - 1][(cp >> 6) & 0x3F];
      if (b == 0) {
        b = static_cast<uint8_t>(++blocks);
      }
      table.offset[b - 1][cp & 0x3F] = run.offset;
    }
  }
  return table;
}

constexpr FoldTable kFold = MakeFoldTable();

// A byte of the form 10xxxxxx.
constexpr bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Encodes cp, which the table keeps within U+10FFFF, and returns the bytes written.
inline size_t Encode(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// Copies a code point that has no lower-case partner.
inline size_t Copy(const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    out[i] = in[i];
  }
  return n;
}

// Lower-cases the n-byte code point at in (n from its lead byte, all n bytes present) into out
// and returns the bytes written. The byte pattern is checked before the table is consulted, so
// overlong forms, surrogates and anything past U+10FFFF are copied as they are.
inline size_t Fold(const uint8_t* in, size_t n, uint8_t* out) {
  const uint8_t b0 = in[0];
  if (n == 1) {
    out[0] = static_cast<uint8_t>(static_cast<unsigned>(b0 - 'A') < 26u ? b0 + 0x20 : b0);
    return 1;
  }
  uint32_t cp = 0;
  int32_t offset = 0;
  if (n == 2) {
    const uint8_t b1 = in[1];
    if (b0 < 0xC2 || !IsContinuation(b1)) {
      return Copy(in, n, out);
    }
    offset = kFold.Offset(0, b0 & 0x1F, b1 & 0x3F);
    cp = (uint32_t{b0 & 0x1Fu} << 6) | (b1 & 0x3Fu);
  } else if (n == 3) {
    const uint8_t b1 = in[1];
    const uint8_t b2 = in[2];
    if (!IsContinuation(b1) || !IsContinuation(b2) || (b0 == 0xE0 && b1 < 0xA0) ||
        (b0 == 0xED && b1 >= 0xA0)) {
      return Copy(in, n, out);
    }
    offset = kFold.Offset(b0 & 0x0F, b1 & 0x3F, b2 & 0x3F);
    cp = (uint32_t{b0 & 0x0Fu} << 12) | (uint32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
  } else {
    const uint8_t b1 = in[1];
    const uint8_t b2 = in[2];
    const uint8_t b3 = in[3];
    if (b0 > 0xF4 || !IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3) ||
        (b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) {
      return Copy(in, n, out);
    }
    const uint32_t high = (uint32_t{b0 & 0x07u} << 6) | (b1 & 0x3Fu);
    offset = kFold.Offset(high, b2 & 0x3F, b3 & 0x3F);
    cp = (high << 12) | (uint32_t{b2 & 0x3Fu} << 6) | (b3 & 0x3Fu);
  }
  if (offset == 0) {
    return Copy(in, n, out);
  }
  return Encode(static_cast<uint32_t>(static_cast<int32_t>(cp) + offset), out);
}

}  // namespace

// Lower-cases one code point; refuses a cut-off one and a result beyond the given capacity.
bool UTF8LowerCodePoint(const uint8_t* input, uint64_t& inputLength, uint8_t* output,
                        uint64_t& outputLength) {
  if (input == nullptr || output == nullptr || inputLength == 0) {
    return false;
  }
  const size_t n = UTF8CodePointLength(input[0]);
  if (n > inputLength) {
    return false;
  }
  uint8_t lower[4];
  const size_t written = Fold(input, n, lower);
  if (written > outputLength) {
    return false;
  }
  Copy(lower, written, output);
  inputLength = n;
  outputLength = written;
  return true;
}

// Walks both texts one code point at a time; lengths decide before case does.
int32_t UTF8CompareNoCase(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength) {
  if (aLength == 0) {
    return bLength == 0 ? 0 : -1;
  }
  for (;;) {
    if (bLength == 0) {
      return 1;
    }
    const size_t na = UTF8CodePointLength(a[0]);
    const size_t nb = UTF8CodePointLength(b[0]);
    if (na != nb) {
      return na < nb ? -1 : 1;
    }
    if (na > aLength || nb > bLength) {
      return -1;
    }
    uint8_t lowerA[4];
    uint8_t lowerB[4];
    const size_t la = Fold(a, na, lowerA);
    const size_t lb = Fold(b, nb, lowerB);
    // Lower-cased forms of different lengths are never equal; their order is that of the
    // encodings as given.
    const uint8_t* x = la == lb ? lowerA : a;
    const uint8_t* y = la == lb ? lowerB : b;
    const size_t n = la == lb ? la : na;
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) {
        return x[i] < y[i] ? -1 : 1;
      }
    }
    a += na;
    aLength -= na;
    b += nb;
    bLength -= nb;
    if (aLength == 0) {
      return bLength == 0 ? 0 : -1;
    }
  }
}

}  // namespace Z::Str
