#pragma once
#include <cstdint>

#include "cx/ISAXParserObserver.h"
#include "values/IValue.h"

namespace Z {

// Builds a value tree from the parser's events for one read. It keeps no stack: a finished
// container hands over to its parent through the parent link. Any value that cannot be added,
// a duplicate key among them, stops the parse.
class SAXParserObserver final : public CX::Data::JSON::ISAXParserObserver {
 public:
  explicit SAXParserObserver(IValue* target) : target_(target), current_(target) {}
  ~SAXParserObserver() override;
  SAXParserObserver(const SAXParserObserver&) = delete;
  SAXParserObserver& operator=(const SAXParserObserver&) = delete;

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

  // True when a string value stands for a byte block: it begins with "base64:".
  static bool IsBinaryText(const char* text, uint64_t length);
  static constexpr uint64_t kBinaryPrefixLength = 7;
  // Gives the value the bytes of a block's text after the prefix, or null when they do not
  // decode.
  static void SetBinaryText(IValue* value, const char* payload, uint64_t length);

 private:
  // Where the next scalar goes: a new child of the current container, or the target itself
  // when the document is a bare scalar. The invalid value when it cannot be added.
  IValue* NextValue();
  bool Open(ValueKind kind);
  bool Close();

  bool rootPending_ = true;
  IValue* target_;
  IValue* current_;
  // The last member name, kept terminated for the look-up.
  char* key_ = nullptr;
  uint64_t keyCapacity_ = 0;
};

}  // namespace Z
