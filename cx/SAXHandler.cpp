#include "cx/SAXHandler.h"

#include <cstring>
#include <new>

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

}  // namespace

// A handler for a document read by a user, or for one included by `parent`'s document.
SAXHandler::SAXHandler(SAXParser& parser, SAXHandler* parent)
    : parser_(parser), parent_(parent), outerLevels_(parent != nullptr ? parent->outerLevels_ + parent->level_ : 0) {
  buffer_[0] = '\0';
}

// A new document starts outside any container, with no include entry half-read.
void SAXHandler::Reset() {
  includePending_ = false;
  level_ = 0;
  skipping_ = 0;
}

// Opens a container of this document. The reader recurses once per container, so the depth
// is bounded here; the root of an included document is not passed on, so that its members
// take the include entry's place.
bool SAXHandler::Begin(Kind kind) {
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
bool SAXHandler::End(Kind kind) {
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
bool SAXHandler::Scalar(bool& handled) {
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

bool SAXHandler::Null() {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendNull();
}

bool SAXHandler::Bool(bool value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendBool(value);
}

// The reader gives Int only for negative numbers and -0; -0 is no negative integer.
bool SAXHandler::Int(int value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  if (handled) return answer;
  return value < 0 ? SendInt(value) : SendUInt(static_cast<uint64_t>(value));
}

bool SAXHandler::Uint(unsigned value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendUInt(value);
}

bool SAXHandler::Int64(int64_t value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  if (handled) return answer;
  return value < 0 ? SendInt(value) : SendUInt(static_cast<uint64_t>(value));
}

bool SAXHandler::Uint64(uint64_t value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendUInt(value);
}

bool SAXHandler::Double(double value) {
  bool handled = false;
  const bool answer = Scalar(handled);
  return handled ? answer : SendDouble(value);
}

// Only sent when numbers are asked for as text, which this parser never does.
bool SAXHandler::RawNumber(const char*, unsigned, bool) { return false; }

// A string value, or the path of a pending include entry.
bool SAXHandler::String(const char* text, unsigned length, bool) {
  if (skipping_ > 0) return true;
  if (includePending_) {
    includePending_ = false;
    return Include(text, length);
  }
  if (parent_ != nullptr && level_ == 0) return false;
  return SendString(text, length);
}

bool SAXHandler::StartObject() { return Begin(Kind::kObject); }

// A member name; the include key itself is never passed on.
bool SAXHandler::Key(const char* text, unsigned length, bool) {
  if (skipping_ > 0) return true;
  const CX::String& key = parser_.includeKey_;
  if (!key.empty() && length == key.size() && std::memcmp(text, key.data(), length) == 0) {
    includePending_ = true;
    return true;
  }
  return SendKey(text, length);
}

bool SAXHandler::EndObject(unsigned) { return End(Kind::kObject); }
bool SAXHandler::StartArray() { return Begin(Kind::kArray); }
bool SAXHandler::EndArray(unsigned) { return End(Kind::kArray); }

// Each event goes to the including document's handler, which treats it as its own event, or
// to every observer in turn until one refuses.
template <typename Upward, typename ToObserver>
bool SAXHandler::Send(Upward upward, ToObserver toObserver) {
  if (parent_ != nullptr) return upward(*parent_);
  for (ISAXParserObserver* observer : parser_.observers_) {
    if (!toObserver(*observer)) return false;
  }
  return true;
}

bool SAXHandler::SendObjectBegin() {
  return Send([](SAXHandler& h) { return h.StartObject(); }, [](ISAXParserObserver& o) { return o.OnObjectBegin(); });
}
bool SAXHandler::SendObjectEnd() {
  return Send([](SAXHandler& h) { return h.EndObject(0); }, [](ISAXParserObserver& o) { return o.OnObjectEnd(); });
}
bool SAXHandler::SendArrayBegin() {
  return Send([](SAXHandler& h) { return h.StartArray(); }, [](ISAXParserObserver& o) { return o.OnArrayBegin(); });
}
bool SAXHandler::SendArrayEnd() {
  return Send([](SAXHandler& h) { return h.EndArray(0); }, [](ISAXParserObserver& o) { return o.OnArrayEnd(); });
}
// Texts handed on come from the reader or are notices, so their length fits its own type.
bool SAXHandler::SendKey(const char* text, uint64_t length) {
  return Send([=](SAXHandler& h) { return h.Key(text, static_cast<unsigned>(length), true); },
              [=](ISAXParserObserver& o) { return o.OnKey(text, length); });
}
bool SAXHandler::SendNull() {
  return Send([](SAXHandler& h) { return h.Null(); }, [](ISAXParserObserver& o) { return o.OnNull(); });
}
bool SAXHandler::SendBool(bool value) {
  return Send([=](SAXHandler& h) { return h.Bool(value); }, [=](ISAXParserObserver& o) { return o.OnBool(value); });
}
bool SAXHandler::SendInt(int64_t value) {
  return Send([=](SAXHandler& h) { return h.Int64(value); }, [=](ISAXParserObserver& o) { return o.OnInt(value); });
}
bool SAXHandler::SendUInt(uint64_t value) {
  return Send([=](SAXHandler& h) { return h.Uint64(value); }, [=](ISAXParserObserver& o) { return o.OnUInt(value); });
}
bool SAXHandler::SendDouble(double value) {
  return Send([=](SAXHandler& h) { return h.Double(value); },
              [=](ISAXParserObserver& o) { return o.OnDouble(value); });
}
bool SAXHandler::SendString(const char* text, uint64_t length) {
  return Send([=](SAXHandler& h) { return h.String(text, static_cast<unsigned>(length), true); },
              [=](ISAXParserObserver& o) { return o.OnString(text, length); });
}

}  // namespace CX::Data::JSON
