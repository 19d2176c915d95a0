/*
 * Keeps uniquely named properties in a sorted pointer table whose first count_ positions are in
 * use, while the entries themselves stay put in slabs. Public calls reduce the name to pointer and
 * length, then take one of two paths: readers go through Find and leave the table alone, while
 * setters and GetOrAddProp go through Insert, which adds a missing name before the value is
 * touched. Insert draws its entry from Spare, after Grow has made room if the table is full, and
 * RemoveName hands an entry back for reuse. These steps share the order count_ <= made_ <=
 * capacity_, which each must preserve. Results are numeric, with 0 for success.
 */
#include "values/PropsV1.h"

#include <cstring>
#include <new>

#include "cx/ProcessHeap.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ZMem.h"
#include "values/BinarySerializer.h"
#include "values/ValueSerializer.h"

namespace Z::Props {
namespace {

// Nothing below refers to this object, which pairs the class id with the factory function. If this
// code sits in a static library, a linker may drop the object file when nothing else in it is
// referenced, and the pairing goes with it.
const SDK::ClassRegistration kRegistration{PropsV1::kClassId, &PropsV1::Factory};

// The length of a NUL-terminated name; false for a null name or one longer than a view holds.
bool Measure(const char* name, uint16_t& length) {
  // The scan stops after 65536 bytes, so an unterminated buffer is not read without end. A name of
  // 65535 bytes still passes; at 65536 strnlen returns a value above UINT16_MAX and the name is
  // refused rather than cut down to a wrong 16-bit length.
  if (name == nullptr) return false;
  const size_t measured = strnlen(name, static_cast<size_t>(UINT16_MAX) + 1);
  if (measured > UINT16_MAX) return false;
  length = static_cast<uint16_t>(measured);
  return true;
}

// Lets callers pass null when they have no use for the status.
void SetStatus(uint32_t* status, uint32_t value) {
  if (status != nullptr) *status = value;
}

}  // namespace

// Every allocated entry goes, spares included, then the table.
PropsV1::~PropsV1() { Clear(); }

// Halving over signed positions; lengths decide before any byte is read.
int32_t PropsV1::Search(const char* name, uint16_t length, bool& found) const {
  // The bounds are signed because high drops to -1 when the name sorts before position 0; an
  // unsigned bound would wrap and keep the loop running. The count is at most 1024, so neither the
  // cast nor low + high can overflow. An empty table starts with high at -1 and skips the loop.
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(count_) - 1;
  while (low <= high) {
    const int32_t middle = (low + high) / 2;
    // Everything before low sorts below the name and everything after high sorts above it. Take
    // the names "b", "aa", "cc" and a search for "bb": the middle, 1, holds "aa", so low becomes
    // 2; position 2 holds "cc", so high becomes 1 and the loop ends with low at 2, just where "bb"
    // belongs.
    const View& held = table_[middle]->name;
    int order = 0;
    if (length != held.length) {
      // A shorter name sorts first whatever its bytes, so "b" comes before "aa". This is not
      // dictionary order, and anything that fills the table by another rule would make later
      // searches miss names.
      order = length < held.length ? -1 : 1;
    } else if (length != 0) {
      // Reached only with equal, non-zero lengths. Two empty names skip the comparison and keep
      // order at 0, so the empty name is a valid key and its pointer is not read, even when it is
      // null.
      order = std::memcmp(name, held.data, length);
    }
    if (order == 0) {
      found = true;
      return middle;
    }
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  found = false;
  // With no match low is the insertion point, which may equal count_ when the name sorts after all
  // others.
  return low;
}

// The pointer returned refers to the entry in its slab, not to a table position, so later
// insertions do not disturb it. Removing that name or clearing the collection ends its use.
PropsV1::Entry* PropsV1::Find(const char* name, uint16_t length) const {
  if (count_ == 0) return nullptr;
  bool found = false;
  const int32_t position = Search(name, length, found);
  return found ? table_[position] : nullptr;
}

// A failed step keeps what it had: the old table, or the table enlarged but no new entries.
uint32_t PropsV1::Grow() {
  // Answers 9 at the limit of 1024 properties. The step is otherwise 64 or whatever is left below
  // the limit, which keeps the number of slabs within the 16 places of slabs_.
  if (capacity_ >= kMaxCount) return 9;
  const uint64_t step = kMaxCount - capacity_ < kGrowthStep ? kMaxCount - capacity_ : kGrowthStep;
  // The result goes into a local first, so that a failure leaves table_ pointing at the block
  // still in use. On the first growth table_ is still null.
  void* table = ZMem::Reallocate(ZMem::Heap(ZMem::kProps), table_, (capacity_ + step) * sizeof(Entry*));
  if (table == nullptr) return 22;
  // Stored before the slab is requested, because the reallocation may have moved the table and the
  // old pointer would then be dead even if the next step fails.
  table_ = static_cast<Entry**>(table);
  void* slab = ZMem::Allocate(ZMem::kProps, step * sizeof(Entry));
  if (slab == nullptr) return 22;
  slabs_[slabCount_++] = static_cast<Entry*>(slab);
  // The capacity rises only once both blocks exist. After a failed slab allocation count_ still
  // equals capacity_, so the next insertion calls this again and asks for the same table size. The
  // added table positions hold no usable pointers until Spare fills them.
  capacity_ += step;
  return 0;
}

// Requires count_ < capacity_, which Insert ensures by growing first. It does not raise count_, so
// a caller that gives up afterwards leaves the entry as a spare for the next call.
PropsV1::Entry* PropsV1::Spare() {
  // An entry left by a removal is taken before a new one is made. Without one, count_ equals made_
  // and the next untouched slot is built in place: with made_ at 70 that is slab 70 / 64 = 1, slot
  // 70 % 64 = 6. The arithmetic relies on every slab before the last being a full 64 entries.
  if (count_ < made_) return table_[count_];
  Entry* entry = new (slabs_[made_ / kGrowthStep] + made_ % kGrowthStep) Entry;
  table_[made_++] = entry;
  return entry;
}

// Only names longer than 37 bytes own a block. Freeing an inline name would hand the heap a
// pointer into the middle of a slab. The name field is left as it was, so the caller must reset it
// or destroy the entry.
void PropsV1::FreeName(Entry* entry) {
  if (entry->name.data != nullptr && !entry->NameIsInline()) ZMem::Free(ZMem::kProps, const_cast<void*>(entry->name.data));
}

// The spare at the end of the used positions takes the name and moves to its place.
uint32_t PropsV1::Insert(const char* name, uint16_t length, Entry** out) {
  // A name already present gives back its entry with the value untouched, which is what lets
  // setters use this one call for both changing and adding. The out pointer is written only on
  // success.
  bool found = false;
  const int32_t position = count_ == 0 ? 0 : Search(name, length, found);
  if (found) {
    *out = table_[position];
    return 0;
  }
  // The position found above stays right across the growth, since Grow enlarges the table without
  // reordering it.
  if (count_ == capacity_) {
    const uint32_t grown = Grow();
    if (grown != 0) return grown;
  }
  // Whatever can fail comes before the table is shifted. If the name's block cannot be had, the
  // spare is still at position count_ and the order and count are unchanged.
  Entry* entry = Spare();
  char* text = entry->inlineName;
  if (length > kInlineName) {
    // The extra byte is for the terminator. It is added in 64 bits, since a length of 65535 plus
    // one would wrap to 0 in 16 bits. A name of exactly 37 bytes still fits inline, as the entry's
    // buffer has 38.
    text = static_cast<char*>(ZMem::Allocate(ZMem::kProps, static_cast<uint64_t>(length) + 1));
    if (text == nullptr) return 22;
  }
  // Opens the gap by overwriting the spare's own table position, which is why its pointer was
  // fetched first. With five entries and position 2, pointers 2 to 4 move to 3 to 5, the spare
  // leaves 5 and goes to 2. The ranges overlap, so memcpy would not do.
  std::memmove(table_ + position + 1, table_ + position, (count_ - position) * sizeof(Entry*));
  table_[position] = entry;
  // An empty name may come with a null pointer, which memcpy must not be given even for zero
  // bytes. The terminator is written all the same, because the names given out by NameAt are used
  // as C strings.
  if (length != 0) std::memcpy(text, name, length);
  text[length] = '\0';
  entry->name = View{length, text};
  ++count_;
  *out = entry;
  return 0;
}

// The entry becomes the first spare again, fresh and without a name.
uint32_t PropsV1::RemoveName(const char* name, uint16_t length) {
  bool found = false;
  const int32_t position = count_ == 0 ? 0 : Search(name, length, found);
  if (!found) return 3;
  // The name is not read after the search, so it may point into the very entry being removed, as a
  // name obtained from NameAt does.
  Entry* entry = table_[position];
  // Closes the gap and parks the entry right behind the remaining ones. With five entries,
  // removing position 1 moves pointers 2 to 4 down to 1 to 3, puts the removed one at 4 and leaves
  // count_ at 4, where Spare looks first. made_ is unchanged, as the entry remains constructed.
  std::memmove(table_ + position, table_ + position + 1, (count_ - 1 - position) * sizeof(Entry*));
  table_[count_ - 1] = entry;
  FreeName(entry);
  // Spare returns the entry without constructing it again, so name and value have to be emptied
  // here or the next property would start with the old contents.
  entry->name = View{0, nullptr};
  entry->prop.Reset();
  --count_;
  return 0;
}

// Spares hold no name and no value, so only the used entries have anything to give back.
uint32_t PropsV1::Clear() {
  // The entries go before their storage: the loop reads the table and runs destructors by hand,
  // because the entries were built by placement new inside raw slabs. The slabs and the table can
  // be freed only after that.
  for (uint64_t i = 0; i < count_; ++i) {
    Entry* entry = table_[i];
    FreeName(entry);
    entry->~Entry();
  }
  for (uint64_t i = 0; i < slabCount_; ++i) ZMem::Free(ZMem::kProps, slabs_[i]);
  if (table_ != nullptr) ZMem::Free(ZMem::kProps, table_);
  // All of these return to their starting values together, so the collection can be filled again
  // and a second call finds nothing to do. A made_ left above zero would send Spare to read a
  // table that is gone. Capacity is given up too, so the next insertion allocates afresh.
  table_ = nullptr;
  count_ = 0;
  capacity_ = 0;
  slabCount_ = 0;
  made_ = 0;
  return 0;
}

// Copying a collection onto itself leaves it as it is.
uint32_t PropsV1::CopyFrom(const IProps* source) {
  // Without this test the Clear below would empty the source before it is read. The source must
  // not be null.
  if (source == this) return 0;
  Clear();
  const uint64_t count = source->Count();
  // Any failure ends the copy with the entries made so far still in place and the previous
  // contents already gone. A source that lists its names in this class's order makes each
  // insertion land at the end, where no pointers need moving.
  for (uint64_t i = 0; i < count; ++i) {
    View name{0, nullptr};
    const uint32_t named = source->NameAt(i, &name);
    if (named != 0) return named;
    uint32_t status = 0;
    const IProp* from = source->GetProp(&name, &status);
    if (from == nullptr) return 3;
    Entry* entry = nullptr;
    const uint32_t inserted = Insert(name.Chars(), name.length, &entry);
    if (inserted != 0) return inserted;
    const uint32_t copied = entry->prop.CopyFrom(from);
    if (copied != 0) return copied;
  }
  return 0;
}

// Existing properties keep their flags; the first failure ends the merge.
uint32_t PropsV1::Merge(const IProps* source) {
  // Names missing from the source stay as they are, and nothing is rolled back on failure. The
  // limit applies to the union: a collection of 1000 merging 100 new names takes 24 of them, then
  // the next Insert answers 9.
  const uint64_t count = source->Count();
  for (uint64_t i = 0; i < count; ++i) {
    View name{0, nullptr};
    const uint32_t named = source->NameAt(i, &name);
    if (named != 0) return named;
    uint32_t status = 0;
    const IProp* from = source->GetProp(&name, &status);
    if (from == nullptr) return 3;
    // One search finds the property or the place for it.
    Entry* entry = nullptr;
    const uint32_t inserted = Insert(name.Chars(), name.length, &entry);
    if (inserted != 0) return inserted;
    const uint32_t copied = entry->prop.CopyFrom(from);
    if (copied != 0) return copied;
  }
  return 0;
}

uint32_t PropsV1::ToBinary(IIDs* dictionary, uint8_t** data, uint64_t* size, bool onlyFlagged,
                           const char* const* skipNames, uint64_t skipCount) const {
  // The serializer serves this one call and is released whether writing succeeds or fails; the
  // status is saved first so that it outlasts the release.
  BinarySerializer* serializer = BinarySerializer::Create();
  if (serializer == nullptr) return 22;
  const uint32_t status = serializer->WriteToMemory(this, dictionary, data, size, onlyFlagged, skipNames, skipCount);
  serializer->Release();
  return status;
}

uint32_t PropsV1::FromBinary(IIDs* dictionary, const void* data, uint64_t size, bool keep) {
  // Created before anything is cleared, so running out of memory here leaves the collection
  // intact. Once past this point with keep false, the old properties are gone even if reading
  // fails. With keep true the data is read into the collection alongside what it already holds.
  BinarySerializer* serializer = BinarySerializer::Create();
  if (serializer == nullptr) return 22;
  if (!keep) Clear();
  const uint32_t status = serializer->ReadFromMemory(this, dictionary, data, size);
  serializer->Release();
  return status;
}

uint32_t PropsV1::FreeBinary(void* data) const {
  // Goes to the process heap, not to the ZMem heap used for entries and names, so a pointer from
  // one must not be given to the other. The collection's own state plays no part.
  CX::ProcessHeap::Free(data);
  return 0;
}

// The tagged-text serialiser is not part of the library yet: it cannot be created.
uint32_t PropsV1::ToValue(IValue* target, bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) const {
  ValueSerializer* serializer = ValueSerializer::Create();
  if (serializer == nullptr) return 22;
  const uint32_t status = serializer->ToValue(this, target, onlyFlagged, skipNames, skipCount);
  serializer->Release();
  return status;
}

bool PropsV1::Equals(const IProps* other) const {
  // Names are unique within a collection, so equal counts plus a match for each of our names rule
  // out extra names on the other side. One direction of look-up is therefore enough, and the other
  // collection may keep its names in any order.
  if (other->Count() != count_) return false;
  for (uint64_t i = 0; i < count_; ++i) {
    const Entry* entry = table_[i];
    uint32_t status = 0;
    const IProp* theirs = other->GetProp(&entry->name, &status);
    if (theirs == nullptr || !entry->prop.Equals(theirs)) return false;
  }
  return true;
}

// The index is a position in sorted order, so adding or removing a property can shift it; a loop
// that removes as it goes must allow for that. The text belongs to the entry and lasts until that
// property is removed or the collection cleared.
const char* PropsV1::NameAt(uint64_t index, uint32_t* status) const {
  if (index >= count_) {
    // An empty string is also what a property with an empty name gives, so only the status, 10
    // against 0, tells the two apart.
    SetStatus(status, 10);
    return "";
  }
  SetStatus(status, 0);
  return table_[index]->name.Chars();
}

uint32_t PropsV1::NameAt(uint64_t index, View* out) const {
  // The view is left unwritten when the index is out of range. On success it points at the entry's
  // own text.
  if (index >= count_) return 10;
  *out = table_[index]->name;
  return 0;
}

bool PropsV1::IsType(uint32_t type, const View* name) const { return IsType(type, name->Chars(), name->length); }
// False covers both a missing name and a property of another type; Has or GetType tells them
// apart.
bool PropsV1::IsType(uint32_t type, const char* name, uint16_t length) const {
  const Entry* entry = Find(name, length);
  return entry != nullptr && entry->prop.GetType() == type;
}
bool PropsV1::IsType(uint32_t type, const char* name) const {
  uint16_t length = 0;
  // The order matters: length is set by Measure, and the right side runs only when that succeeded.
  return Measure(name, length) && IsType(type, name, length);
}

bool PropsV1::Has(const View* name) const { return Find(name->Chars(), name->length) != nullptr; }
bool PropsV1::Has(const char* name, uint16_t length) const { return Find(name, length) != nullptr; }
bool PropsV1::Has(const char* name) const {
  uint16_t length = 0;
  return Measure(name, length) && Find(name, length) != nullptr;
}

// The read-only and the changing look-ups are one and the same.
const IProp* PropsV1::GetProp(const char* name, uint32_t* status) const {
  // The cast selects the non-const overload; without it the call would resolve to this same
  // function and recurse. The look-up changes nothing in the collection, and the result becomes
  // const again on return.
  return const_cast<PropsV1*>(this)->GetProp(name, status);
}
const IProp* PropsV1::GetProp(const char* name, uint16_t length, uint32_t* status) const {
  return const_cast<PropsV1*>(this)->GetProp(name, length, status);
}
const IProp* PropsV1::GetProp(const View* name, uint32_t* status) const {
  return const_cast<PropsV1*>(this)->GetProp(name->Chars(), name->length, status);
}
IProp* PropsV1::GetProp(const char* name, uint32_t* status) {
  uint16_t length = 0;
  if (!Measure(name, length)) return nullptr;
  return GetProp(name, length, status);
}
// The pointer leads to the property inside its entry, and no reference is added for the caller. It
// stays good while other names come and go, but after its own name is removed the same entry may
// be reused for a different one.
IProp* PropsV1::GetProp(const char* name, uint16_t length, uint32_t* status) {
  Entry* entry = Find(name, length);
  SetStatus(status, entry != nullptr ? 0 : 3);
  return entry != nullptr ? &entry->prop : nullptr;
}
IProp* PropsV1::GetProp(const View* name, uint32_t* status) { return GetProp(name->Chars(), name->length, status); }

uint32_t PropsV1::GetOrAddProp(const View* name, IProp** out) { return GetOrAddProp(name->Chars(), name->length, out); }
// A new property starts as a fresh or reset entry leaves it, so the caller is expected to give it
// a value. The out pointer is written only when the result is 0.
uint32_t PropsV1::GetOrAddProp(const char* name, uint16_t length, IProp** out) {
  Entry* entry = nullptr;
  const uint32_t status = Insert(name, length, &entry);
  if (status != 0) return status;
  *out = &entry->prop;
  return 0;
}
uint32_t PropsV1::GetOrAddProp(const char* name, IProp** out) {
  uint16_t length = 0;
  // A name that cannot be measured gives 7 here and in Remove, whereas the typed setters answer 16
  // for the same case.
  if (!Measure(name, length)) return 7;
  return GetOrAddProp(name, length, out);
}

uint32_t PropsV1::Remove(const View* name) { return RemoveName(name->Chars(), name->length); }
uint32_t PropsV1::Remove(const char* name, uint16_t length) { return RemoveName(name, length); }
uint32_t PropsV1::Remove(const char* name) {
  uint16_t length = 0;
  // Distinct from the 3 that RemoveName gives for a well-formed name that is not in the
  // collection.
  if (!Measure(name, length)) return 7;
  return RemoveName(name, length);
}

uint32_t PropsV1::GetType(const View* name) const { return GetType(name->Chars(), name->length); }
uint32_t PropsV1::GetType(const char* name, uint16_t length) const {
  const Entry* entry = Find(name, length);
  // A missing name is reported through the type value itself, as there is no status to set.
  return entry != nullptr ? entry->prop.GetType() : kTypeInvalid;
}
uint32_t PropsV1::GetType(const char* name) const {
  uint16_t length = 0;
  return Measure(name, length) ? GetType(name, length) : kTypeInvalid;
}

// Look-up and the property's own getter; nothing is allocated.
template <uint32_t Code, typename T>
T PropsV1::GetScalarAt(const char* name, uint16_t length, uint32_t* status, T defaultValue) const {
  const Entry* entry = Find(name, length);
  if (entry == nullptr) {
    SetStatus(status, 3);
    return defaultValue;
  }
  // Once the entry is found, status and default are handed on untouched, and the outcome is the
  // property's to report.
  return entry->prop.GetScalar<Code, T>(status, defaultValue);
}

// A property made here stays even when its setter fails.
template <uint32_t Code, typename T>
uint32_t PropsV1::SetScalarAt(const char* name, uint16_t length, T value) {
  Entry* entry = nullptr;
  const uint32_t status = Insert(name, length, &entry);
  if (status != 0) return status;
  return entry->prop.SetScalar<Code, T>(value);
}

// The type code is an ordinary argument here, so one function serves text, blob and array getters,
// unlike the scalar template. On a miss the caller's own default pointer comes back, null
// included, so it has to live as long as the result is used.
const View* PropsV1::GetCountedAt(uint32_t code, const char* name, uint16_t length, uint32_t* status,
                                  const View* defaultValue) const {
  const Entry* entry = Find(name, length);
  if (entry == nullptr) {
    SetStatus(status, 3);
    return defaultValue;
  }
  return entry->prop.GetCounted(code, status, defaultValue);
}

// The name is inserted before the data is looked at, so a new property remains even if the value
// is refused. The count reaches the property unscaled.
uint32_t PropsV1::SetCountedAt(uint32_t code, const char* name, uint16_t length, const void* data, uint16_t count) {
  Entry* entry = nullptr;
  const uint32_t status = Insert(name, length, &entry);
  if (status != 0) return status;
  return entry->prop.SetCounted(code, data, count);
}

// Takes text without a length and leaves measuring it to the property. Its parameter order matches
// SetWTextAt, so that the text macro can be given either one by name.
uint32_t PropsV1::SetTextAt(const char* name, uint16_t length, const char* text) {
  Entry* entry = nullptr;
  const uint32_t status = Insert(name, length, &entry);
  if (status != 0) return status;
  return entry->prop.SetString(text);
}

uint32_t PropsV1::SetWTextAt(const char* name, uint16_t length, const char16_t* text) {
  Entry* entry = nullptr;
  const uint32_t status = Insert(name, length, &entry);
  if (status != 0) return status;
  return entry->prop.SetWString(text);
}

// A missing property and one whose flag is 0 both return 0; the status, 3 or 0, separates them.
uint8_t PropsV1::GetFlagAt(const char* name, uint16_t length, uint32_t* status) const {
  const Entry* entry = Find(name, length);
  SetStatus(status, entry != nullptr ? 0 : 3);
  return entry != nullptr ? entry->prop.GetFlag() : 0;
}

// Setting a flag on an absent name adds the property, so a misspelt name shows up as an extra
// entry rather than as an error.
uint32_t PropsV1::SetFlagAt(const char* name, uint16_t length, uint8_t flag) {
  Entry* entry = nullptr;
  const uint32_t status = Insert(name, length, &entry);
  if (status != 0) return status;
  return entry->prop.SetFlag(flag);
}

// The three name forms of every family: the view and the C string lead to the counted form; an
// over-long C string is answered without looking (the getter's default with 3, a setter's 16).
#define Z_PROPSV1_SCALAR_FAMILY(Stem, T, Code)                                                      \
  T PropsV1::Get##Stem(const View* name, uint32_t* status, T defaultValue) const {                  \
    return GetScalarAt<Code, T>(name->Chars(), name->length, status, defaultValue);                 \
  }                                                                                                  \
  T PropsV1::Get##Stem(const char* name, uint16_t length, uint32_t* status, T defaultValue) const { \
    return GetScalarAt<Code, T>(name, length, status, defaultValue);                                \
  }                                                                                                  \
  T PropsV1::Get##Stem(const char* name, uint32_t* status, T defaultValue) const {                  \
    uint16_t length = 0;                                                                             \
    if (!Measure(name, length)) {                                                                    \
      SetStatus(status, 3);                                                                          \
      return defaultValue;                                                                           \
    }                                                                                                \
    return GetScalarAt<Code, T>(name, length, status, defaultValue);                                \
  }                                                                                                  \
  uint32_t PropsV1::Set##Stem(const View* name, T value) {                                           \
    return SetScalarAt<Code, T>(name->Chars(), name->length, value);                                \
  }                                                                                                  \
  uint32_t PropsV1::Set##Stem(const char* name, uint16_t length, T value) {                          \
    return SetScalarAt<Code, T>(name, length, value);                                               \
  }                                                                                                  \
  uint32_t PropsV1::Set##Stem(const char* name, T value) {                                           \
    uint16_t length = 0;                                                                             \
    if (!Measure(name, length)) return 16;                                                           \
    return SetScalarAt<Code, T>(name, length, value);                                               \
  }

// Shared by the text, blob and array families, whose getters differ only in name and type code.
#define Z_PROPSV1_COUNTED_GETTERS(Stem, Code)                                                         \
  const View* PropsV1::Get##Stem(const View* name, uint32_t* status, const View* defaultValue) const { \
    return GetCountedAt(Code, name->Chars(), name->length, status, defaultValue);                      \
  }                                                                                                     \
  const View* PropsV1::Get##Stem(const char* name, uint16_t length, uint32_t* status,                  \
                                 const View* defaultValue) const {                                      \
    return GetCountedAt(Code, name, length, status, defaultValue);                                     \
  }                                                                                                     \
  const View* PropsV1::Get##Stem(const char* name, uint32_t* status, const View* defaultValue) const { \
    uint16_t length = 0;                                                                                \
    if (!Measure(name, length)) {                                                                       \
      SetStatus(status, 3);                                                                             \
      return defaultValue;                                                                              \
    }                                                                                                   \
    return GetCountedAt(Code, name, length, status, defaultValue);                                     \
  }

// The forms taking a View read its data and length at once, so the view must not be null. They end
// in the same call as the forms with separate data and count.
#define Z_PROPSV1_BLOCK_SETTERS(Stem, Code)                                                             \
  uint32_t PropsV1::Set##Stem(const View* name, const void* data, uint16_t count) {                     \
    return SetCountedAt(Code, name->Chars(), name->length, data, count);                                \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const View* name, const View* value) {                                    \
    return SetCountedAt(Code, name->Chars(), name->length, value->data, value->length);                 \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, uint16_t nameLength, const void* data, uint16_t count) { \
    return SetCountedAt(Code, name, nameLength, data, count);                                           \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, uint16_t nameLength, const View* value) {               \
    return SetCountedAt(Code, name, nameLength, value->data, value->length);                            \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, const void* data, uint16_t count) {                     \
    uint16_t length = 0;                                                                                 \
    if (!Measure(name, length)) return 16;                                                               \
    return SetCountedAt(Code, name, length, data, count);                                               \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, const View* value) {                                    \
    uint16_t length = 0;                                                                                 \
    if (!Measure(name, length)) return 16;                                                               \
    return SetCountedAt(Code, name, length, value->data, value->length);                                \
  }

// The place of the number decides which string it counts. SetString("ab", 1, "xyz") uses the name
// "a" and the whole text, through TextAt; SetString("ab", "xyz", 2) measures the name as 2 and
// stores "xy", through SetCountedAt. Swapping the arguments still compiles when both strings are
// char.
#define Z_PROPSV1_TEXT_FAMILY(Stem, Unit, Code, TextAt)                                                 \
  Z_PROPSV1_COUNTED_GETTERS(Stem, Code)                                                                 \
  uint32_t PropsV1::Set##Stem(const View* name, const Unit* text) { return TextAt(name->Chars(), name->length, text); } \
  uint32_t PropsV1::Set##Stem(const View* name, const Unit* data, uint16_t length) {                    \
    return SetCountedAt(Code, name->Chars(), name->length, data, length);                               \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const View* name, const View* value) {                                    \
    return SetCountedAt(Code, name->Chars(), name->length, value->data, value->length);                 \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, uint16_t nameLength, const Unit* text) {                \
    return TextAt(name, nameLength, text);                                                               \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, uint16_t nameLength, const Unit* data, uint16_t length) { \
    return SetCountedAt(Code, name, nameLength, data, length);                                          \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, uint16_t nameLength, const View* value) {               \
    return SetCountedAt(Code, name, nameLength, value->data, value->length);                            \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, const Unit* text) {                                     \
    uint16_t length = 0;                                                                                 \
    if (!Measure(name, length)) return 16;                                                               \
    return TextAt(name, length, text);                                                                   \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, const Unit* data, uint16_t dataLength) {                \
    uint16_t length = 0;                                                                                 \
    if (!Measure(name, length)) return 16;                                                               \
    return SetCountedAt(Code, name, length, data, dataLength);                                          \
  }                                                                                                      \
  uint32_t PropsV1::Set##Stem(const char* name, const View* value) {                                    \
    uint16_t length = 0;                                                                                 \
    if (!Measure(name, length)) return 16;                                                               \
    return SetCountedAt(Code, name, length, value->data, value->length);                                \
  }

// Blobs and arrays have no terminated form, so the getters are joined by setters that need an
// explicit count or a view.
#define Z_PROPSV1_BLOCK_FAMILY(Stem, Code) \
  Z_PROPSV1_COUNTED_GETTERS(Stem, Code)    \
  Z_PROPSV1_BLOCK_SETTERS(Stem, Code)

// The class declaration expands the same type lists with its own macros of the same names, so
// declarations and definitions stay in step. A change to a parameter list in one set of macros has
// to be repeated in the other.
Z_PROPS_COLLECTION_SCALAR_TYPES(Z_PROPSV1_SCALAR_FAMILY)
Z_PROPSV1_TEXT_FAMILY(String, char, kTypeString, SetTextAt)
Z_PROPSV1_TEXT_FAMILY(WString, char16_t, kTypeWString, SetWTextAt)
Z_PROPSV1_BLOCK_FAMILY(Blob, kTypeBlob)
Z_PROPS_COLLECTION_ARRAY_TYPES(Z_PROPSV1_BLOCK_FAMILY)

#undef Z_PROPSV1_SCALAR_FAMILY
#undef Z_PROPSV1_COUNTED_GETTERS
#undef Z_PROPSV1_BLOCK_SETTERS
#undef Z_PROPSV1_TEXT_FAMILY
#undef Z_PROPSV1_BLOCK_FAMILY

uint8_t PropsV1::GetFlag(const View* name, uint32_t* status) const { return GetFlagAt(name->Chars(), name->length, status); }
// The flag calls are written out by hand because a flag has no type code or default value to pass
// through the family macros.
uint8_t PropsV1::GetFlag(const char* name, uint16_t length, uint32_t* status) const {
  return GetFlagAt(name, length, status);
}
uint8_t PropsV1::GetFlag(const char* name, uint32_t* status) const {
  uint16_t length = 0;
  if (!Measure(name, length)) return 0;
  return GetFlagAt(name, length, status);
}
uint32_t PropsV1::SetFlag(const View* name, uint8_t flag) { return SetFlagAt(name->Chars(), name->length, flag); }
uint32_t PropsV1::SetFlag(const char* name, uint16_t length, uint8_t flag) { return SetFlagAt(name, length, flag); }
uint32_t PropsV1::SetFlag(const char* name, uint8_t flag) {
  uint16_t length = 0;
  // The same answer as the other setters give for such a name, and nothing is inserted.
  if (!Measure(name, length)) return 16;
  return SetFlagAt(name, length, flag);
}

}  // namespace Z::Props
