#pragma once
#include <cstdint>

namespace CX::Data::JSON {

// Receives the events of a JSON document in reading order. Texts are UTF-8, not terminated
// and valid only during the call; returning false stops the parse.
class ISAXParserObserver {
 public:
  virtual ~ISAXParserObserver() = default;
  virtual bool OnDocumentBegin() = 0;
  virtual bool OnDocumentEnd() = 0;
  virtual bool OnObjectBegin() = 0;
  virtual bool OnObjectEnd() = 0;
  virtual bool OnArrayBegin() = 0;
  virtual bool OnArrayEnd() = 0;
  // A member name; also the include notices "Max include depth exceeded" and
  // "Include path not found".
  virtual bool OnKey(const char* text, uint64_t length) = 0;
  virtual bool OnNull() = 0;
  virtual bool OnBool(bool value) = 0;
  // A negative integer.
  virtual bool OnInt(int64_t value) = 0;
  // A non-negative integer.
  virtual bool OnUInt(uint64_t value) = 0;
  // A number with a fraction or an exponent, or an integer beyond 64 bits.
  virtual bool OnDouble(double value) = 0;
  // A string value, escapes decoded; also the notice "Include entry must be a string".
  virtual bool OnString(const char* text, uint64_t length) = 0;
};

}  // namespace CX::Data::JSON
