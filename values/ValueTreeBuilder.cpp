/*
 * Each value event makes one node and pushes it on the stack that fits the open container: named
 * entries for objects, bare pointers for arrays. Opening a container records where its children
 * will start on that stack; closing it copies that range into one list and cuts the stack back, so
 * the container itself is again its parent's last child. The first value has no parent and goes
 * straight into the target. Finishing early runs the same closing step over the containers still
 * open. Nodes, long names and lists each hold a piece of a slab, so whatever is given up on a
 * failure path has to be released there.
 */
#include "values/ValueTreeBuilder.h"

#include <xxhash.h>

#include <bit>
#include <new>

#include "cx/Base64BinStr.h"
#include "platform/Random.h"
#include "sdk/ObjectBlock.h"
#include "values/SAXParserObserver.h"

namespace Z {
namespace {

constexpr uint64_t kBinaryPrefixLength = SAXParserObserver::kBinaryPrefixLength;
// Objects up to this many members are checked pair by pair; larger ones through a table.
constexpr uint32_t kPairwiseMembers = 16;

// The text up to an escaped NUL, as stored texts end there. Most texts are short, and a call
// would cost more than looking at them.
uint64_t UpToNul(const char* text, uint64_t length) {
  if (length <= 16) {
    for (uint64_t i = 0; i < length; ++i) {
      if (text[i] == '\0') return i;
    }
    return length;
  }
  const void* nul = std::memchr(text, '\0', length);
  return nul != nullptr ? static_cast<uint64_t>(static_cast<const char*>(nul) - text) : length;
}

// Names come from outside: the table's hash is seeded per process, so that no document can be
// made to collide in it.
uint64_t NameSeed() {
  // A function-local static is set once even when threads race here, and one seed then serves
  // every table in the process.
  static const uint64_t seed = [] {
    uint64_t value = 0;
    if (Platform::BCryptGenRandom(nullptr, reinterpret_cast<uint8_t*>(&value), sizeof value,
                                  Platform::kBCryptUseSystemPreferredRng) != 0) {
      value = reinterpret_cast<uintptr_t>(&value) * 0x9E3779B97F4A7C15ull;
    }
    return value;
  }();
  return seed;
}

}  // namespace

bool ValueTreeBuilder::SameName(const Entry& a, const Entry& b) {
  // Short names compare as one integer, since OnKey clears the field before copying and unused
  // bytes are therefore zero. A short and a long name can never be equal, because OnKey picks the
  // form by length alone.
  if (a.InlineKey() || b.InlineKey()) return a.InlineKey() && b.InlineKey() && a.key == b.key;
  const Value::KeyText* x = a.Long();
  const Value::KeyText* y = b.Long();
  return x->length == y->length && std::memcmp(x->Text(), y->Text(), x->length) == 0;
}

// Must agree with SameName: equal names have the same form and the same bytes, so they hash alike
// and meet in the same run of slots.
uint64_t ValueTreeBuilder::NameHash(const Entry& entry, uint64_t seed) {
  if (entry.InlineKey()) return XXH64(&entry.key, sizeof entry.key, seed);
  return XXH64(entry.Long()->Text(), entry.Long()->length, seed);
}

ValueTreeBuilder::ValueTreeBuilder(Value* target, uint64_t expectedBytes)
    : target_(target), slabs_(expectedBytes) {}

ValueTreeBuilder::~ValueTreeBuilder() {
  // Finish comes first because it may still need the slot table and carve lists; the slab writer
  // is a member and outlives this body.
  Finish();
  if (slots_ != nullptr) ZMem::Free(ZMem::kValue, slots_);
}

void ValueTreeBuilder::Finish() {
  if (finished_) return;
  finished_ = true;
  // A name whose value never came belongs to no entry, so a long one would keep its slab alive.
  DropPendingKey();
  // Innermost first: its children lie on top of the stack, and cutting them off uncovers those of
  // the container around it.
  while (!frames_.Empty()) {
    const Frame frame = frames_.Top();
    frames_.Pop();
    Install(frame);
  }
  CountNodes();
}

// Nodes are tallied while reading and reported in one call. Paths that release nodes call this
// first, so that no node goes before it has been counted.
void ValueTreeBuilder::CountNodes() {
  if (uncounted_ == 0) return;
  CountLiveObjectBytes(uncounted_ * static_cast<int64_t>(sizeof(Value)));
  uncounted_ = 0;
}

Value* ValueTreeBuilder::NewNode(ValueKind kind, uint64_t trailing) {
  uint32_t units = 0;
  void* room = slabs_.Take(sizeof(Value) + trailing, units);
  if (room == nullptr) return nullptr;
  Value* node = ::new (room) Value(kind);
  // Fits 16 bits: a shared slab has at most 262144 bytes, so the distance stays below 32768 units,
  // and a piece with its own slab starts right behind the slab's head.
  node->slabUnits_ = static_cast<uint16_t>(units);
  // Needs an open container, so callers deal with a pending root before they come here.
  node->parent_ = frames_.Top().node;
  node->inlineText_ = kind == ValueKind::String ? 1 : 0;
  ++uncounted_;
  return node;
}

bool ValueTreeBuilder::Attach(Value* node) {
  // An entry packs the name's form into the same word as the child pointer: OnKey leaves either
  // the inline mark or zero there, and the pointer is joined to it.
  const bool pushed = frames_.Top().members
                          ? members_.Push(Entry{pendingKey_.key, pendingKey_.child | reinterpret_cast<uintptr_t>(
                                                                                        static_cast<IValue*>(node))})
                          : elements_.Push(node);
  if (pushed) {
    // The entry owns the name from here on. When the push fails the flag stays set, and the name
    // is dropped later by the next OnKey or by Finish.
    keyPending_ = false;
    return true;
  }
  CountNodes();
  node->Release();
  return false;
}

// The new container goes onto its parent's stack first; its own children follow it.
bool ValueTreeBuilder::Open(ValueKind kind) {
  const bool members = kind == ValueKind::Object;
  Value* node = target_;
  if (rootPending_) {
    rootPending_ = false;
    if (target_->SetKind(kind) != 0) return false;
  } else {
    node = NewNode(kind, 0);
    if (node == nullptr || !Attach(node)) return false;
  }
  // The start is taken after Attach, so a container is not counted among its own children. For
  // [1,2,[3,4]] the inner array sits at index 2 and starts at 3; on closing, the size is 5, so it
  // takes 2 children and cuts back to 3, which leaves the outer array its 3.
  return frames_.Push(Frame{node, static_cast<uint32_t>(members ? members_.Size() : elements_.Size()), members});
}

bool ValueTreeBuilder::Close() {
  const Frame frame = frames_.Top();
  frames_.Pop();
  return Install(frame);
}

bool ValueTreeBuilder::Install(const Frame& frame) {
  uint32_t count = static_cast<uint32_t>((frame.members ? members_.Size() : elements_.Size()) - frame.start);
  // An empty container gets no list, and there is nothing to cut.
  if (count == 0) return true;
  bool whole = true;
  if (frame.members) {
    Entry* entries = members_.At(frame.start);
    const uint32_t kept = FirstDuplicate(entries, count);
    // For names a, b, a, c the result is 2: entries 2 and 3 are dropped and the first two are
    // installed. If the check had no memory, all entries are dropped, as a duplicate could be
    // anywhere among them.
    if (kept != count) {
      Drop(entries + (kept == kUnchecked ? 0 : kept), kept == kUnchecked ? count : count - kept);
      count = kept == kUnchecked ? 0 : kept;
      whole = false;
    }
  }
  if (count != 0) {
    const uint64_t itemBytes = frame.members ? sizeof(Entry) : sizeof(IValue*);
    uint32_t units = 0;
    auto* list = static_cast<Value::ListHead*>(slabs_.Take(sizeof(Value::ListHead) + count * itemBytes, units));
    // Without a list the children have no owner left, so they are released and the container stays
    // empty; the stack is still cut below, as the parent's children must be on top again.
    if (list == nullptr) {
      if (frame.members) {
        Drop(members_.At(frame.start), count);
      } else {
        CountNodes();
        for (uint32_t i = 0; i < count; ++i) (*elements_.At(frame.start + i))->Release();
      }
      whole = false;
    } else {
      list->count = count;
      list->room = Value::kSlabList | units;
      const void* from = frame.members ? static_cast<const void*>(members_.At(frame.start))
                                       : static_cast<const void*>(elements_.At(frame.start));
      // The bytes move and so does ownership: no reference is taken here, and cutting the stack
      // merely forgets the old copies.
      std::memcpy(static_cast<void*>(list + 1), from, count * itemBytes);
      frame.node->payload_.list = list;
      frame.node->home_ = Value::kSlabBlock;
    }
  }
  if (frame.members) {
    members_.Cut(frame.start);
  } else {
    elements_.Cut(frame.start);
  }
  return whole;
}

uint32_t ValueTreeBuilder::FirstDuplicate(const Entry* entries, uint32_t count) {
  if (count <= kPairwiseMembers) {
    // Going up by the later entry makes the first hit the lowest duplicate index, which Install
    // relies on to keep everything before it. At 16 names this is at most 120 comparisons.
    for (uint32_t i = 1; i < count; ++i) {
      for (uint32_t j = 0; j < i; ++j) {
        if (SameName(entries[i], entries[j])) return i;
      }
    }
    return count;
  }
  // Open addressing over at least twice as many slots as names; a slot holds an index + 1.
  const uint64_t capacity = std::bit_ceil(uint64_t{count} * 2);
  // 17 names ask for 34 slots, rounded up to 64. The table is kept for later objects and only
  // grows; the old one is freed after the new one is had, so a failure leaves it usable.
  if (capacity > slotCapacity_) {
    auto* slots = static_cast<uint32_t*>(ZMem::Allocate(ZMem::kValue, capacity * sizeof(uint32_t)));
    if (slots == nullptr) return kUnchecked;
    if (slots_ != nullptr) ZMem::Free(ZMem::kValue, slots_);
    slots_ = slots;
    slotCapacity_ = capacity;
  }
  // Only the part this object uses is cleared and probed, even if an earlier object left a larger
  // table.
  std::memset(slots_, 0, capacity * sizeof(uint32_t));
  const uint64_t seed = NameSeed();
  const uint64_t mask = capacity - 1;
  for (uint32_t i = 0; i < count; ++i) {
    // At least half the slots stay empty, so the probe, which wraps at the end, always meets a
    // free slot or the same name.
    for (uint64_t at = NameHash(entries[i], seed) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = i + 1;
        break;
      }
      if (SameName(entries[slots_[at] - 1], entries[i])) return i;
    }
  }
  return count;
}

void ValueTreeBuilder::Drop(Entry* entries, uint32_t count) {
  CountNodes();
  for (uint32_t i = 0; i < count; ++i) {
    // An entry holds two things, a long name's piece and a reference to its value, and both must
    // be given up.
    DropKey(entries[i]);
    entries[i].Child()->Release();
  }
}

void ValueTreeBuilder::DropKey(const Entry& entry) {
  if (entry.InlineKey()) return;
  const Value::KeyText* name = entry.Long();
  // A name has no count of its own; ending it means taking one piece off its slab, found through
  // the distance stored in the name.
  ValueSlab::Of(name, name->slabUnits)->Drop(1);
}

void ValueTreeBuilder::DropPendingKey() {
  if (!keyPending_) return;
  keyPending_ = false;
  DropKey(pendingKey_);
}

// Names of up to 7 bytes sit in their entry; longer ones in a slab.
bool ValueTreeBuilder::OnKey(const char* text, uint64_t length) {
  // A second name in a row without a value replaces the first.
  DropPendingKey();
  // Names that differ only behind a NUL become the same name: "ab" and "ab\0c" both keep 2 bytes
  // and count as duplicates.
  const uint64_t kept = text == nullptr ? 0 : UpToNul(text, length);
  if (kept <= Value::kInlineKeyMax) {
    pendingKey_.key = 0;
    if (kept != 0) std::memcpy(&pendingKey_.key, text, kept);
    pendingKey_.child = Value::kInlineKey;
    keyPending_ = true;
    return true;
  }
  // The stored length has 32 bits.
  if (kept > UINT32_MAX) return false;
  uint32_t units = 0;
  auto* name = static_cast<Value::KeyText*>(slabs_.Take(sizeof(Value::KeyText) + kept + 1, units));
  if (name == nullptr) return false;
  name->length = static_cast<uint32_t>(kept);
  name->slabUnits = units;
  std::memcpy(name->Text(), text, kept);
  name->Text()[kept] = '\0';
  pendingKey_.key = reinterpret_cast<uintptr_t>(name);
  pendingKey_.child = 0;
  keyPending_ = true;
  return true;
}

bool ValueTreeBuilder::RootScalar(uint32_t status) {
  // Cleared even when setting the target failed, so a later event cannot take the target for a
  // fresh root.
  rootPending_ = false;
  return status == 0;
}

bool ValueTreeBuilder::OnNull() {
  if (rootPending_) return RootScalar(target_->SetNull());
  Value* node = NewNode(ValueKind::Null, 0);
  return node != nullptr && Attach(node);
}

bool ValueTreeBuilder::OnBool(bool value) {
  if (rootPending_) return RootScalar(target_->SetBool(value));
  Value* node = NewNode(ValueKind::Bool, 0);
  if (node == nullptr) return false;
  node->payload_.boolean = value;
  return Attach(node);
}

bool ValueTreeBuilder::OnInt(int64_t value) {
  if (rootPending_) return RootScalar(target_->SetInt(value));
  Value* node = NewNode(ValueKind::Int, 0);
  if (node == nullptr) return false;
  node->payload_.integer = value;
  return Attach(node);
}

// The largest unsigned value, 18446744073709551615, is stored as -1.
bool ValueTreeBuilder::OnUInt(uint64_t value) { return OnInt(static_cast<int64_t>(value)); }

bool ValueTreeBuilder::OnDouble(double value) {
  if (rootPending_) return RootScalar(target_->SetDouble(value));
  Value* node = NewNode(ValueKind::Double, 0);
  if (node == nullptr) return false;
  node->payload_.number = value;
  return Attach(node);
}

// The text and its NUL right behind the node, or in the node when short.
bool ValueTreeBuilder::SetText(Value* node, const char* text, uint64_t length) {
  // This bound has to match the one in OnString, which leaves no room behind the node for texts
  // under 8 bytes.
  if (length < sizeof node->payload_.inlineText) {
    // An empty text may come with a null pointer, which memcpy must not be given.
    if (length != 0) std::memcpy(node->payload_.inlineText, text, length);
    node->textLength_ = static_cast<uint8_t>(length);
    return Attach(node);
  }
  auto* bytes = reinterpret_cast<Value::Bytes*>(node + 1);
  bytes->size = length;
  std::memcpy(bytes->Data(), text, length);
  bytes->Data()[length] = '\0';
  node->payload_.bytes = bytes;
  node->inlineText_ = 0;
  return Attach(node);
}

bool ValueTreeBuilder::OnString(const char* text, uint64_t length) {
  if (text == nullptr) length = 0;
  const bool binary = SAXParserObserver::IsBinaryText(text, length);
  if (rootPending_) {
    rootPending_ = false;
    if (!binary) return target_->SetString(text != nullptr ? text : "", length == 0 ? 0 : UpToNul(text, length)) == 0;
    SAXParserObserver::SetBinaryText(target_, text + kBinaryPrefixLength, length - kBinaryPrefixLength);
    return true;
  }
  if (!binary) {
    const uint64_t kept = length == 0 ? 0 : UpToNul(text, length);
    // A text of 7 bytes asks for nothing extra; one of 8 asks for the block's head plus 9 bytes,
    // the last for the NUL.
    const uint64_t trailing = kept < sizeof(uint64_t) ? 0 : sizeof(Value::Bytes) + kept + 1;
    Value* node = NewNode(ValueKind::String, trailing);
    return node != nullptr && SetText(node, text, kept);
  }
  // A payload that does not decode leaves a null, as does one whose block cannot be had.
  const char* payload = text + kBinaryPrefixLength;
  const uint64_t payloadLength = length - kBinaryPrefixLength;
  const CX::Str::Base64BinStr base64;
  // Base64 comes in groups of four characters, so an empty payload or one of, say, 10 characters
  // gets size 0 and goes on to the null node below.
  const uint64_t size = payloadLength == 0 || payloadLength % 4 != 0 ? 0 : base64.GetBinSizeFromStrLen(payload, payloadLength);
  Value* node = size == 0 ? nullptr : NewNode(ValueKind::Binary, sizeof(Value::Bytes) + size);
  if (node != nullptr) {
    auto* bytes = reinterpret_cast<Value::Bytes*>(node + 1);
    bytes->size = size;
    node->payload_.bytes = bytes;
    if (base64.Decode(payload, payloadLength, bytes->Data(), size).code != 0) {
      // The node is already carved and its room cannot be handed back alone, so it turns into a
      // null in place; clearing the payload removes the pointer to the half-written block.
      node->kind_ = static_cast<uint8_t>(ValueKind::Null);
      node->payload_ = Value::Payload{};
    }
    return Attach(node);
  }
  // A bare node needs far less room than a large block, so this can succeed where the block could
  // not be had.
  node = NewNode(ValueKind::Null, 0);
  return node != nullptr && Attach(node);
}

}  // namespace Z
