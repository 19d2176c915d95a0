#pragma once
#include <cstdint>

#include "cx/IInputStream.h"
#include "cx/Result.h"

namespace CX::Data::JSON {

class SAXParser;

// Turns the reader's events for one document into observer events: it widens integers,
// recognises include entries, splices the members of included documents in their place and
// refuses documents nested too deeply to be read without running out of stack.
class SAXHandler {
 public:
  // The most containers open at once, counting those of the documents that include this one.
  static constexpr int64_t kMaxNesting = 1024;
  // Bytes asked of the input stream per read.
  static constexpr uint64_t kBlockSize = 8192;

  // `parent` is the handler of the including document, null for a document read by a user.
  SAXHandler(SAXParser& parser, SAXHandler* parent);
  SAXHandler(const SAXHandler&) = delete;
  SAXHandler& operator=(const SAXHandler&) = delete;

  // Reads one document from the stream into events: 0, or 5 with the reader's error number,
  // or 22 when the reader's scratch cannot grow.
  Result Read(IO::IInputStream* stream);

  // The reader's handler operations.
  bool Null();
  bool Bool(bool value);
  bool Int(int value);
  bool Uint(unsigned value);
  bool Int64(int64_t value);
  bool Uint64(uint64_t value);
  bool Double(double value);
  bool RawNumber(const char* text, unsigned length, bool copy);
  bool String(const char* text, unsigned length, bool copy);
  bool StartObject();
  bool Key(const char* text, unsigned length, bool copy);
  bool EndObject(unsigned members);
  bool StartArray();
  bool EndArray(unsigned elements);

 private:
  enum class Kind { kObject, kArray };

  // Forgets what a previous, possibly failed, parse left behind.
  void Reset();

  bool Begin(Kind kind);
  bool End(Kind kind);
  // Common gate of scalar values: false when the value must stop the parse, true with
  // `handled` set when it was consumed here.
  bool Scalar(bool& handled);
  bool Include(const char* text, uint64_t length);

  // Delivery upwards: to the including document's handler, or to the parser's observers.
  template <typename Upward, typename ToObserver>
  bool Send(Upward upward, ToObserver toObserver);
  bool SendObjectBegin();
  bool SendObjectEnd();
  bool SendArrayBegin();
  bool SendArrayEnd();
  bool SendKey(const char* text, uint64_t length);
  bool SendNull();
  bool SendBool(bool value);
  bool SendInt(int64_t value);
  bool SendUInt(uint64_t value);
  bool SendDouble(double value);
  bool SendString(const char* text, uint64_t length);

  SAXParser& parser_;
  SAXHandler* parent_;
  bool includePending_ = false;
  // Containers open in this handler's own document.
  int64_t level_ = 0;
  // Containers open in the including documents when this document was opened.
  int64_t outerLevels_ = 0;
  // Depth inside a container that stands where an include path was expected; all of it is
  // left out.
  int64_t skipping_ = 0;
  // The block the input is read into, with room for a terminator and for reading a word of
  // eight bytes from any place up to it.
  char buffer_[kBlockSize + 8] = {};
};

}  // namespace CX::Data::JSON
