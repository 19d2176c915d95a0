#include "cx/SAXHandler.h"

// The reader offsets its scratch pointer while it is still null, before its first allocation;
// harmless, but clang's undefined-behaviour checks stop the fuzzing build there.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <bit>
#include <cstring>
#include <new>

#include "cx/ProcessHeap.h"
#include "cx/SAXParser.h"

namespace CX::Data::JSON {
namespace {

constexpr char kMaxDepthExceeded[] = "Max include depth exceeded";
constexpr char kPathNotFound[] = "Include path not found";
constexpr char kEntryMustBeString[] = "Include entry must be a string";

// A path that names its own anchor: a root, a share, a device or a drive.
bool IsAnchored(const char* text, uint64_t length) {
  if (length >= 1 && (text[0] == '/' || text[0] == '\\')) return true;
  if (length < 2 || text[1] != ':') return false;
  const char c = text[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The include value as a path to open: unchanged when anchored, else in the including file's
// folder when there is one. False when memory runs out.
bool ResolveIncludePath(const CX::String& basePath, const char* text, uint64_t length, CX::String& path) {
  try {
    if (!IsAnchored(text, length)) {
      const size_t slash = basePath.find_last_of("/\\");
      if (slash != CX::String::npos) path.assign(basePath, 0, slash + 1);
    }
    path.append(text, length);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Where the reader's input comes from: the stream, pulled in blocks into the handler's buffer,
// where a terminator follows the bytes of the current block. A failed read, the end of the
// stream or a NUL byte ends the input; from then on the reader stays on the terminator, which
// it takes for the end of a text.
class BlockSource {
 public:
  BlockSource(IO::IInputStream* stream, char* buffer) : stream_(stream), buffer_(buffer), end_(buffer) {
    *buffer_ = '\0';
  }

  // Where reading goes on from the terminator at `at`: the start of the next block, or the
  // terminator again once the input has ended. Kept out of line, so that the reader's loops
  // stay small enough to be inlined.
  [[gnu::noinline]] char* Next(char* at) {
    if (ended_ || at != end_) return at;
    consumed_ += static_cast<uint64_t>(end_ - buffer_);
    uint64_t count = 0;
    const bool ok = stream_ != nullptr && stream_->Read(buffer_, SAXHandler::kBlockSize, count).IsOk();
    // Bytes that come with a failure (a filtered stream's last chunk) are still input.
    if (count > SAXHandler::kBlockSize) count = SAXHandler::kBlockSize;
    if (!ok || count == 0) ended_ = true;
    // A NUL among the bytes needs no search: the reader stops on it as on the terminator, and
    // asks again from a place that is not the block's end.
    buffer_[count] = '\0';
    end_ = buffer_ + count;
    return buffer_;
  }
  // The terminator of the block before the first one.
  char* Start() const { return end_; }
  // The input offset of a place in the current block.
  uint64_t Offset(const char* at) const { return consumed_ + static_cast<uint64_t>(at - buffer_); }

 private:
  IO::IInputStream* stream_;
  char* buffer_;
  char* end_;
  uint64_t consumed_ = 0;  // bytes of the blocks before the current one
  bool ended_ = false;
};

// Marks, in the high bit of each byte of a little-endian word of eight input bytes, the bytes
// that end a run of plain string text: control characters (the terminator among them), the
// quotation mark and the backslash. Borrows may mark bytes above the first marked one, never
// below it, so the lowest mark is exact.
static_assert(std::endian::native == std::endian::little, "the run scan reads words least significant byte first");
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t RunStops(uint64_t word) {
  const auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((word - kOnes * 0x20) & ~word & kHighs) | zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\'));
}

// The reader's input stream. The reader works on copies of it in registers, so it is as small
// as a text stream, and it checks for the end of a block only where a text would end: the
// reader peeks at every byte before it takes it, and the only NUL in a block is its terminator.
class BlockReader {
 public:
  using Ch = char;

  // Starts on the terminator of an empty block, so that the first peek reads.
  explicit BlockReader(BlockSource& source) : current_(source.Start()), source_(&source) {}

  Ch Peek() {
    const Ch c = *current_;
    if (RAPIDJSON_UNLIKELY(c == '\0')) return Boundary();
    return c;
  }
  // The reader takes only a byte it has peeked at and found to be no terminator, so taking
  // never crosses a block's end.
  Ch Take() {
    const Ch c = *current_;
    RAPIDJSON_ASSERT(c != '\0');
    ++current_;
    return c;
  }
  size_t Tell() const { return static_cast<size_t>(source_->Offset(current_)); }
  // The byte the reader stopped at, without reading on.
  Ch Current() const { return *current_; }

  // Steps over space, tab, carriage return and line feed.
  RAPIDJSON_FORCEINLINE void SkipWhitespace() {
    for (;;) {
      const Ch c = Peek();
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++current_;
    }
  }

  // Moves the run of bytes up to the next quotation mark, backslash or control character
  // into the reader's scratch eight at a time; the reader handles what stops the run. Words
  // may be read past the terminator, into the slack at the end of the buffer.
  template <typename Scratch>
  RAPIDJSON_FORCEINLINE void CopyPlainRun(Scratch& scratch) {
    for (;;) {
      uint64_t word;
      std::memcpy(&word, current_, sizeof word);
      const uint64_t stops = RunStops(word);
      if (stops != 0) {
        const auto length = static_cast<rapidjson::SizeType>(std::countr_zero(stops) / 8);
        CopyShort(static_cast<char*>(scratch.Push(length)), length);
        return;
      }
      std::memcpy(scratch.Push(sizeof word), &word, sizeof word);
      current_ += sizeof word;
    }
  }

  // Only reading in place writes to the input, and this parser never does.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  // Copies fewer than eight bytes and steps over them.
  RAPIDJSON_FORCEINLINE void CopyShort(char* out, uint32_t length) {
    if (length & 4) {
      std::memcpy(out, current_, 4);
      out += 4, current_ += 4;
    }
    if (length & 2) {
      std::memcpy(out, current_, 2);
      out += 2, current_ += 2;
    }
    if (length & 1) *out = *current_++;
  }

  // Inlined, so that no pointer to a copy of the input escapes the reader's loops.
  RAPIDJSON_FORCEINLINE Ch Boundary() {
    current_ = source_->Next(current_);
    return *current_;
  }

  char* current_;
  BlockSource* source_;
};

// Out of memory for the reader's own scratch (the text of a long string or key).
struct ScratchExhausted {
  size_t bytes;
};

// The reader's scratch on the process heap; a failure leaves the reader through an exception,
// since the reader itself does not check.
class ScratchAllocator {
 public:
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* block = ProcessHeap::Alloc(size);
    if (block == nullptr) throw ScratchExhausted{size};
    return block;
  }
  void* Realloc(void* block, size_t, size_t size) {
    if (size == 0) {
      ProcessHeap::Free(block);
      return nullptr;
    }
    void* grown = block == nullptr ? ProcessHeap::Alloc(size) : ProcessHeap::ReAlloc(block, size);
    if (grown == nullptr) throw ScratchExhausted{size};
    return grown;
  }
  static void Free(void* block) { ProcessHeap::Free(block); }
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ScratchAllocator>;

// The reader's error number as this parser reports it. This reader version calls a control
// character in a string a bad escape; it is told apart by the offset, which for a bad escape
// names the backslash before the stopping character rather than that character itself.
uint32_t ErrorNumber(const rapidjson::ParseResult& parsed, const BlockReader& input) {
  const auto code = parsed.Code();
  if (code == rapidjson::kParseErrorStringEscapeInvalid && parsed.Offset() == input.Tell()) {
    const auto c = static_cast<unsigned char>(input.Current());
    if (c != 0 && c < 0x20) return rapidjson::kParseErrorStringInvalidEncoding;
  }
  return static_cast<uint32_t>(code);
}

// The events of a document that no other document includes and that may include none: each
// goes straight to the observers, with nothing to recognise on the way but the nesting limit.
// Most documents are read this way.
template <typename Observers>
class DirectEvents {
 public:
  explicit DirectEvents(const Observers& observers) : observers_(observers) {}

  bool Null() { return Send([](ISAXParserObserver& o) { return o.OnNull(); }); }
  bool Bool(bool value) { return Send([=](ISAXParserObserver& o) { return o.OnBool(value); }); }
  // The reader gives Int only for negative numbers and -0; -0 is no negative integer.
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Uint64(value); }
  bool Int64(int64_t value) {
    if (value >= 0) return Uint64(static_cast<uint64_t>(value));
    return Send([=](ISAXParserObserver& o) { return o.OnInt(value); });
  }
  bool Uint64(uint64_t value) { return Send([=](ISAXParserObserver& o) { return o.OnUInt(value); }); }
  bool Double(double value) { return Send([=](ISAXParserObserver& o) { return o.OnDouble(value); }); }
  bool RawNumber(const char*, unsigned, bool) { return false; }
  bool String(const char* text, unsigned length, bool) {
    return Send([=](ISAXParserObserver& o) { return o.OnString(text, length); });
  }
  bool Key(const char* text, unsigned length, bool) {
    return Send([=](ISAXParserObserver& o) { return o.OnKey(text, length); });
  }
  bool StartObject() { return Open() && Send([](ISAXParserObserver& o) { return o.OnObjectBegin(); }); }
  bool EndObject(unsigned) {
    --level_;
    return Send([](ISAXParserObserver& o) { return o.OnObjectEnd(); });
  }
  bool StartArray() { return Open() && Send([](ISAXParserObserver& o) { return o.OnArrayBegin(); }); }
  bool EndArray(unsigned) {
    --level_;
    return Send([](ISAXParserObserver& o) { return o.OnArrayEnd(); });
  }

 private:
  // The reader recurses once per container, so the depth is bounded here.
  bool Open() { return level_++ < SAXHandler::kMaxNesting; }

  // By index: an observer that adds another one must not leave this loop on freed memory.
  template <typename Event>
  RAPIDJSON_FORCEINLINE bool Send(Event event) {
    const size_t count = observers_.size();
    if (count == 1) [[likely]] return event(*observers_[0]);
    for (size_t i = 0; i < observers_.size(); ++i) {
      if (!event(*observers_[i])) return false;
    }
    return true;
  }

  const Observers& observers_;
  int64_t level_ = 0;
};

}  // namespace
}  // namespace CX::Data::JSON

namespace rapidjson {
// The block reader is two pointers: the reader may work on a copy in registers.
template <>
struct StreamTraits<CX::Data::JSON::BlockReader> {
  enum { copyOptimization = 1 };
};
// The reader skips whitespace before and after every token; inlined, it keeps its copy of the
// input in registers.
template <>
inline void SkipWhitespace(CX::Data::JSON::BlockReader& is) {
  is.SkipWhitespace();
}
// The reader copies a string's text byte by byte unless told how to copy runs, as it does for
// its own text streams.
template <>
template <>
inline void CX::Data::JSON::Reader::ScanCopyUnescapedString(CX::Data::JSON::BlockReader& is,
                                                            CX::Data::JSON::Reader::StackStream<char>& os) {
  is.CopyPlainRun(os);
}
}  // namespace rapidjson

namespace CX::Data::JSON {

// A handler for a document read by a user, or for one included by `parent`'s document.
SAXHandler::SAXHandler(SAXParser& parser, SAXHandler* parent)
    : parser_(parser), parent_(parent), outerLevels_(parent != nullptr ? parent->outerLevels_ + parent->level_ : 0) {}

// A new document starts outside any container, with no include entry half-read.
void SAXHandler::Reset() {
  includePending_ = false;
  level_ = 0;
  skipping_ = 0;
}

// Opens a container of this document. The reader recurses once per container, so the depth
// is bounded here; the root of an included document is not passed on, so that its members
// take the include entry's place.
inline bool SAXHandler::Begin(Kind kind) {
  if (outerLevels_ + level_ >= kMaxNesting) return false;
  ++level_;
  if (skipping_ > 0) {
    ++skipping_;
    return true;
  }
  if (includePending_) {
    includePending_ = false;
    skipping_ = 1;
    return SendString(kEntryMustBeString, sizeof kEntryMustBeString - 1);
  }
  // Only an object's members can stand in for a member.
  if (parent_ != nullptr && level_ == 1) return kind == Kind::kObject;
  return kind == Kind::kObject ? SendObjectBegin() : SendArrayBegin();
}

// Closes a container of this document.
inline bool SAXHandler::End(Kind kind) {
  --level_;
  if (skipping_ > 0) {
    --skipping_;
    return true;
  }
  if (parent_ != nullptr && level_ == 0) return true;
  return kind == Kind::kObject ? SendObjectEnd() : SendArrayEnd();
}

// Decides the values that are not passed on as they are: the contents of a skipped container,
// a non-string include value, and a scalar root of an included document.
inline bool SAXHandler::Scalar(bool& handled) {
  handled = true;
  if (skipping_ > 0) return true;
  if (includePending_) {
    includePending_ = false;
    return SendString(kEntryMustBeString, sizeof kEntryMustBeString - 1);
  }
  if (parent_ != nullptr && level_ == 0) return false;
  handled = false;
  return true;
}

// Splices in the document at an include path, read by a parser of its own whose events come
// back through this handler. False stops the including document.
bool SAXHandler::Include(const char* text, uint64_t length) {
  if (parser_.includeDepth_ >= parser_.maxIncludeDepth_ || length == 0) {
    return SendKey(kMaxDepthExceeded, sizeof kMaxDepthExceeded - 1);
  }
  // No file name holds a NUL; cutting the path there would open another file.
  if (std::memchr(text, '\0', length) != nullptr) {
    SendKey(kPathNotFound, sizeof kPathNotFound - 1);
    return false;
  }
  CX::String path;
  if (!ResolveIncludePath(parser_.basePath_, text, length, path)) return false;
  SAXParser nested(parser_.includeKey_, parser_.maxIncludeDepth_, parser_.includeDepth_ + 1, this);
  const uint32_t code = nested.ParseFile(path.c_str()).code;
  if (code == 0) return true;
  if (code == 13) SendKey(kPathNotFound, sizeof kPathNotFound - 1);
  return false;
}

// The scalar events: passed on unless consumed above; integers widened to 64 bits.
inline bool SAXHandler::Null() {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendNull();
}

inline bool SAXHandler::Bool(bool value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendBool(value);
}

// The reader gives Int only for negative numbers and -0; -0 is no negative integer.
inline bool SAXHandler::Int(int value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  if (handled) return answer;
  return value < 0 ? SendInt(value) : SendUInt(static_cast<uint64_t>(value));
}

inline bool SAXHandler::Uint(unsigned value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendUInt(value);
}

inline bool SAXHandler::Int64(int64_t value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  if (handled) return answer;
  return value < 0 ? SendInt(value) : SendUInt(static_cast<uint64_t>(value));
}

inline bool SAXHandler::Uint64(uint64_t value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendUInt(value);
}

inline bool SAXHandler::Double(double value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendDouble(value);
}

// Only sent when numbers are asked for as text, which this parser never does.
inline bool SAXHandler::RawNumber(const char*, unsigned, bool) { return false; }

// A string value, or the path of a pending include entry.
inline bool SAXHandler::String(const char* text, unsigned length, bool) {
  if (skipping_ > 0) return true;
  if (includePending_) {
    includePending_ = false;
    return Include(text, length);
  }
  if (parent_ != nullptr && level_ == 0) return false;
  return SendString(text, length);
}

// Containers open and close through Begin and End.
inline bool SAXHandler::StartObject() { return Begin(Kind::kObject); }

// A member name; the include key itself is never passed on.
inline bool SAXHandler::Key(const char* text, unsigned length, bool) {
  if (skipping_ > 0) return true;
  const CX::String& key = parser_.includeKey_;
  if (!key.empty() && length == key.size() && std::memcmp(text, key.data(), length) == 0) {
    includePending_ = true;
    return true;
  }
  return SendKey(text, length);
}

// Member and element counts are of no use to observers.
inline bool SAXHandler::EndObject(unsigned) { return End(Kind::kObject); }
inline bool SAXHandler::StartArray() { return Begin(Kind::kArray); }
inline bool SAXHandler::EndArray(unsigned) { return End(Kind::kArray); }

// Each event goes to the including document's handler, which treats it as its own event, or
// to every observer in turn until one refuses.
template <typename Upward, typename ToObserver>
inline bool SAXHandler::Send(Upward upward, ToObserver toObserver) {
  if (parent_ != nullptr) return upward(*parent_);
  // By index: an observer that adds another one must not leave this loop on freed memory.
  const auto& observers = parser_.observers_;
  for (size_t i = 0; i < observers.size(); ++i) {
    if (!toObserver(*observers[i])) return false;
  }
  return true;
}

// One Send per observer operation.
inline bool SAXHandler::SendObjectBegin() {
  return Send([](SAXHandler& h) { return h.StartObject(); }, [](ISAXParserObserver& o) { return o.OnObjectBegin(); });
}
inline bool SAXHandler::SendObjectEnd() {
  return Send([](SAXHandler& h) { return h.EndObject(0); }, [](ISAXParserObserver& o) { return o.OnObjectEnd(); });
}
inline bool SAXHandler::SendArrayBegin() {
  return Send([](SAXHandler& h) { return h.StartArray(); }, [](ISAXParserObserver& o) { return o.OnArrayBegin(); });
}
inline bool SAXHandler::SendArrayEnd() {
  return Send([](SAXHandler& h) { return h.EndArray(0); }, [](ISAXParserObserver& o) { return o.OnArrayEnd(); });
}
// Texts handed on come from the reader or are notices, so their length fits its own type.
inline bool SAXHandler::SendKey(const char* text, uint64_t length) {
  return Send([=](SAXHandler& h) { return h.Key(text, static_cast<unsigned>(length), true); },
              [=](ISAXParserObserver& o) { return o.OnKey(text, length); });
}
inline bool SAXHandler::SendNull() {
  return Send([](SAXHandler& h) { return h.Null(); }, [](ISAXParserObserver& o) { return o.OnNull(); });
}
inline bool SAXHandler::SendBool(bool value) {
  return Send([=](SAXHandler& h) { return h.Bool(value); }, [=](ISAXParserObserver& o) { return o.OnBool(value); });
}
inline bool SAXHandler::SendInt(int64_t value) {
  return Send([=](SAXHandler& h) { return h.Int64(value); }, [=](ISAXParserObserver& o) { return o.OnInt(value); });
}
inline bool SAXHandler::SendUInt(uint64_t value) {
  return Send([=](SAXHandler& h) { return h.Uint64(value); }, [=](ISAXParserObserver& o) { return o.OnUInt(value); });
}
inline bool SAXHandler::SendDouble(double value) {
  return Send([=](SAXHandler& h) { return h.Double(value); },
              [=](ISAXParserObserver& o) { return o.OnDouble(value); });
}
inline bool SAXHandler::SendString(const char* text, uint64_t length) {
  return Send([=](SAXHandler& h) { return h.String(text, static_cast<unsigned>(length), true); },
              [=](ISAXParserObserver& o) { return o.OnString(text, length); });
}

// Runs the reader over the stream with default options. The reader instance lives here, in
// the same unit as the handler's events, so that they are inlined into its loops.
Result SAXHandler::Read(IO::IInputStream* stream) {
  Reset();
  ScratchAllocator scratch;
  Reader reader(&scratch);
  try {
    BlockSource source(stream, buffer_);
    BlockReader input(source);
    rapidjson::ParseResult parsed;
    if (parent_ == nullptr && parser_.includeKey_.empty()) {
      DirectEvents<SAXParser::Observers> events(parser_.observers_);
      parsed = reader.Parse<rapidjson::kParseDefaultFlags>(input, events);
    } else {
      parsed = reader.Parse<rapidjson::kParseDefaultFlags>(input, *this);
    }
    if (!parsed.IsError()) return Result::Ok();
    return Result::Formatted(5, "JSON parsing failed with error {1}", ErrorNumber(parsed, input));
  } catch (const ScratchExhausted& failure) {
    return Result::AllocFailed(failure.bytes);
  }
}

}  // namespace CX::Data::JSON
