#pragma once
#include <cstdint>

#include "sdk/Object.h"
#include "values/IProps.h"
#include "values/PropV1.h"

namespace Z::Props {

// The property collection: a table of pointers to entries sorted by name (shorter names first,
// equal lengths by unsigned bytes), searched by halving. Entries are made 64 at a time ahead of
// need, in one block on the property-data heap, and kept as spares after a removal, so a property
// never moves while it is held. Short names live in their entry, so that an insertion usually
// allocates nothing at all.
class PropsV1 final : public Object<PropsV1, IProps> {
 public:
  static constexpr const char* kClassId = "Z.Props.Props";
  // The most properties a collection holds, and the step in which its table grows.
  static constexpr uint64_t kMaxCount = 1024;
  static constexpr uint64_t kGrowthStep = 64;
  // Names up to this many bytes are kept inside their entry; longer ones get a block of their own.
  static constexpr uint16_t kInlineName = 37;

  // A new empty collection with one reference (aggregated into `outer` when given), or null
  // without memory. The registered factory of "Z.Props.Props" is Factory, its untyped twin.
  static PropsV1* Create(IObject* outer = nullptr) { return Make(outer); }

  uint32_t CopyFrom(const IProps* source) override;
  uint32_t Merge(const IProps* source) override;
  uint32_t ToBinary(IIDs* dictionary, uint8_t** data, uint64_t* size, bool onlyFlagged,
                    const char* const* skipNames, uint64_t skipCount) const override;
  uint32_t FromBinary(IIDs* dictionary, const void* data, uint64_t size, bool keep) override;
  uint32_t FreeBinary(void* data) const override;
  uint32_t ToValue(IValue* target, bool onlyFlagged, const char* const* skipNames,
                   uint64_t skipCount) const override;
  bool Equals(const IProps* other) const override;
  uint64_t Count() const override { return count_; }
  const char* NameAt(uint64_t index, uint32_t* status) const override;
  uint32_t NameAt(uint64_t index, View* out) const override;

  bool IsType(uint32_t type, const View* name) const override;
  bool IsType(uint32_t type, const char* name, uint16_t length) const override;
  bool IsType(uint32_t type, const char* name) const override;
  bool Has(const View* name) const override;
  bool Has(const char* name, uint16_t length) const override;
  bool Has(const char* name) const override;
  const IProp* GetProp(const char* name, uint32_t* status) const override;
  const IProp* GetProp(const char* name, uint16_t length, uint32_t* status) const override;
  const IProp* GetProp(const View* name, uint32_t* status) const override;
  IProp* GetProp(const char* name, uint32_t* status) override;
  IProp* GetProp(const char* name, uint16_t length, uint32_t* status) override;
  IProp* GetProp(const View* name, uint32_t* status) override;
  uint32_t GetOrAddProp(const View* name, IProp** out) override;
  uint32_t GetOrAddProp(const char* name, uint16_t length, IProp** out) override;
  uint32_t GetOrAddProp(const char* name, IProp** out) override;
  uint32_t Remove(const View* name) override;
  uint32_t Remove(const char* name, uint16_t length) override;
  uint32_t Remove(const char* name) override;
  uint32_t Clear() override;
  uint32_t GetType(const View* name) const override;
  uint32_t GetType(const char* name, uint16_t length) const override;
  uint32_t GetType(const char* name) const override;

#define Z_PROPSV1_SCALAR_FAMILY(Stem, T, Code)                                                     \
  T Get##Stem(const View* name, uint32_t* status, T defaultValue) const override;                  \
  T Get##Stem(const char* name, uint16_t length, uint32_t* status, T defaultValue) const override; \
  T Get##Stem(const char* name, uint32_t* status, T defaultValue) const override;                  \
  uint32_t Set##Stem(const View* name, T value) override;                                          \
  uint32_t Set##Stem(const char* name, uint16_t length, T value) override;                         \
  uint32_t Set##Stem(const char* name, T value) override;

#define Z_PROPSV1_COUNTED_GETTERS(Stem)                                                                \
  const View* Get##Stem(const View* name, uint32_t* status, const View* defaultValue) const override; \
  const View* Get##Stem(const char* name, uint16_t length, uint32_t* status,                          \
                        const View* defaultValue) const override;                                      \
  const View* Get##Stem(const char* name, uint32_t* status, const View* defaultValue) const override;

#define Z_PROPSV1_TEXT_FAMILY(Stem, Unit)                                                           \
  Z_PROPSV1_COUNTED_GETTERS(Stem)                                                                   \
  uint32_t Set##Stem(const View* name, const Unit* text) override;                                  \
  uint32_t Set##Stem(const View* name, const Unit* data, uint16_t length) override;                 \
  uint32_t Set##Stem(const View* name, const View* value) override;                                 \
  uint32_t Set##Stem(const char* name, uint16_t nameLength, const Unit* text) override;             \
  uint32_t Set##Stem(const char* name, uint16_t nameLength, const Unit* data, uint16_t length) override; \
  uint32_t Set##Stem(const char* name, uint16_t nameLength, const View* value) override;            \
  uint32_t Set##Stem(const char* name, const Unit* text) override;                                  \
  uint32_t Set##Stem(const char* name, const Unit* data, uint16_t length) override;                 \
  uint32_t Set##Stem(const char* name, const View* value) override;

#define Z_PROPSV1_BLOCK_FAMILY(Stem, Code)                                                          \
  Z_PROPSV1_COUNTED_GETTERS(Stem)                                                                   \
  uint32_t Set##Stem(const View* name, const void* data, uint16_t count) override;                  \
  uint32_t Set##Stem(const View* name, const View* value) override;                                 \
  uint32_t Set##Stem(const char* name, uint16_t nameLength, const void* data, uint16_t count) override; \
  uint32_t Set##Stem(const char* name, uint16_t nameLength, const View* value) override;            \
  uint32_t Set##Stem(const char* name, const void* data, uint16_t count) override;                  \
  uint32_t Set##Stem(const char* name, const View* value) override;

  Z_PROPS_COLLECTION_SCALAR_TYPES(Z_PROPSV1_SCALAR_FAMILY)
  Z_PROPSV1_TEXT_FAMILY(String, char)
  Z_PROPSV1_TEXT_FAMILY(WString, char16_t)
  Z_PROPSV1_BLOCK_FAMILY(Blob, 16)
  Z_PROPS_COLLECTION_ARRAY_TYPES(Z_PROPSV1_BLOCK_FAMILY)

#undef Z_PROPSV1_SCALAR_FAMILY
#undef Z_PROPSV1_COUNTED_GETTERS
#undef Z_PROPSV1_TEXT_FAMILY
#undef Z_PROPSV1_BLOCK_FAMILY

  uint8_t GetFlag(const View* name, uint32_t* status) const override;
  uint8_t GetFlag(const char* name, uint16_t length, uint32_t* status) const override;
  uint8_t GetFlag(const char* name, uint32_t* status) const override;
  uint32_t SetFlag(const View* name, uint8_t flag) override;
  uint32_t SetFlag(const char* name, uint16_t length, uint8_t flag) override;
  uint32_t SetFlag(const char* name, uint8_t flag) override;

  // The number of allocated entries, spares included.
  uint64_t Capacity() const { return capacity_; }

 private:
  friend class Object<PropsV1, IProps>;

  // A property with its name; a spare has no name (length 0, no buffer).
  struct Entry {
    View name{0, nullptr};
    char inlineName[kInlineName + 1];
    PropV1 prop;

    bool NameIsInline() const { return name.data == inlineName; }
  };

  PropsV1() = default;
  ~PropsV1() override;

  // The entry of a name, or null.
  Entry* Find(const char* name, uint16_t length) const;
  // The position of a name, or where it belongs (with found false).
  int32_t Search(const char* name, uint16_t length, bool& found) const;
  // The entry of a name, inserted when absent. 9 when full, 22 without memory.
  uint32_t Insert(const char* name, uint16_t length, Entry** out);
  // Room for 64 more entries (fewer up to the limit).
  uint32_t Grow();
  // The spare at position count_, made in its slab on first use.
  Entry* Spare();
  // Gives back a name's block unless it lives in its entry.
  static void FreeName(Entry* entry);
  uint32_t RemoveName(const char* name, uint16_t length);

  template <uint32_t Code, typename T>
  T GetScalarAt(const char* name, uint16_t length, uint32_t* status, T defaultValue) const;
  template <uint32_t Code, typename T>
  uint32_t SetScalarAt(const char* name, uint16_t length, T value);
  const View* GetCountedAt(uint32_t code, const char* name, uint16_t length, uint32_t* status,
                           const View* defaultValue) const;
  uint32_t SetCountedAt(uint32_t code, const char* name, uint16_t length, const void* data, uint16_t count);
  uint32_t SetTextAt(const char* name, uint16_t length, const char* text);
  uint32_t SetWTextAt(const char* name, uint16_t length, const char16_t* text);
  uint8_t GetFlagAt(const char* name, uint16_t length, uint32_t* status) const;
  uint32_t SetFlagAt(const char* name, uint16_t length, uint8_t flag);

  static constexpr uint64_t kMaxSlabs = kMaxCount / kGrowthStep;

  Entry** table_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
  // The blocks the entries live in, one per growth step. Entries are constructed when first
  // taken: the table positions below made_ hold entries made so far, those from made_ to the
  // capacity are not filled in yet and stand for the slabs' untouched slots in order.
  Entry* slabs_[kMaxSlabs] = {};
  uint64_t slabCount_ = 0;
  uint64_t made_ = 0;
};

}  // namespace Z::Props
