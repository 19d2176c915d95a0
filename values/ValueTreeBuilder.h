#pragma once
#include <cstdint>

#include "cx/ISAXParserObserver.h"
#include "values/Value.h"
#include "values/ValueSlab.h"
#include "values/ValueWorkStack.h"

namespace Z {

// Builds a tree of the kit's own nodes from the parser's events for one read, carving nodes,
// texts, names and lists from slabs of the VALUE heap. A container's children wait on a stack
// until it closes; its list is then made once, exactly full, and its member names are checked
// for a duplicate in time linear in their number. On any failure what was read stays in the
// target: the open containers close with the children they have, up to the first duplicate.
class ValueTreeBuilder final : public CX::Data::JSON::ISAXParserObserver {
 public:
  // `expectedBytes`, the text's length when known, sizes the first slab.
  ValueTreeBuilder(Value* target, uint64_t expectedBytes);
  // Closes what is still open, as Finish does.
  ~ValueTreeBuilder() override;
  ValueTreeBuilder(const ValueTreeBuilder&) = delete;
  ValueTreeBuilder& operator=(const ValueTreeBuilder&) = delete;

  bool OnDocumentBegin() override { return true; }
  bool OnDocumentEnd() override { return true; }
  bool OnObjectBegin() override { return Open(ValueKind::Object); }
  bool OnObjectEnd() override { return Close(); }
  bool OnArrayBegin() override { return Open(ValueKind::Array); }
  bool OnArrayEnd() override { return Close(); }
  bool OnKey(const char* text, uint64_t length) override;
  bool OnNull() override;
  bool OnBool(bool value) override;
  bool OnInt(int64_t value) override;
  // Numbers above the signed range wrap: they come back negative.
  bool OnUInt(uint64_t value) override;
  bool OnDouble(double value) override;
  // "base64:" texts become byte blocks, or null when they do not decode.
  bool OnString(const char* text, uint64_t length) override;

  // Closes the containers a failed parse left open, with what they hold.
  void Finish();

 private:
  using Entry = Value::MemberEntry;
  struct Frame {
    Value* node;
    uint32_t start;  // its first child on the stack of its kind
    bool members;
  };

  bool Open(ValueKind kind);
  bool Close();
  // A node of the current container in a slab, with `trailing` bytes of room behind it for
  // its text or block; null without memory.
  Value* NewNode(ValueKind kind, uint64_t trailing);
  // Hands a new node to the current container; false (the node released) without memory.
  bool Attach(Value* node);
  // Gives the frame's node the children on the stack, first to last, up to the first
  // duplicate name; false when a name came twice or the list could not be had.
  bool Install(const Frame& frame);
  // The index of the first entry whose name an earlier one has, `count` when none has;
  // kUnchecked when there was no memory to check.
  uint32_t FirstDuplicate(const Entry* entries, uint32_t count);
  // Releases entries that will not be installed, names and values.
  void Drop(Entry* entries, uint32_t count);
  void DropKey(const Entry& entry);
  // The pending member name, given to an entry, or forgotten.
  void DropPendingKey();
  bool SetText(Value* node, const char* text, uint64_t length);
  // The root of a bare scalar document is the target itself.
  bool RootScalar(uint32_t status);
  void CountNodes();
  static bool SameName(const Entry& a, const Entry& b);
  static uint64_t NameHash(const Entry& entry, uint64_t seed);

  static constexpr uint32_t kUnchecked = UINT32_MAX;

  Value* target_;
  bool rootPending_ = true;
  bool finished_ = false;
  ValueSlabWriter slabs_;
  ValueWorkStack<Frame, 32> frames_;
  ValueWorkStack<Entry, 64> members_;
  ValueWorkStack<IValue*, 64> elements_;
  // The last member name, ready to become an entry's.
  Entry pendingKey_{};
  bool keyPending_ = false;
  // Nodes made but not yet in the live-object count.
  int64_t uncounted_ = 0;
  // Slots of the duplicate check of large objects.
  uint32_t* slots_ = nullptr;
  uint64_t slotCapacity_ = 0;
};

}  // namespace Z
