#include "cx/SAXParser.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <new>

#include "cx/FileInputStream.h"
#include "cx/ProcessHeap.h"
#include "cx/SAXHandler.h"

namespace CX::Data::JSON {
namespace {

// The reader's input: the stream pulled in blocks into the handler's buffer, which always
// holds a terminator after the bytes read. A failed read, the end of the stream or a NUL byte
// ends the input; from then on the reader sees '\0', as at the end of a text.
class BlockReader {
 public:
  using Ch = char;

  BlockReader(IO::IInputStream* stream, char* buffer)
      : stream_(stream), buffer_(buffer), current_(buffer), end_(buffer) {
    *buffer_ = '\0';
    Refill();
  }

  Ch Peek() const { return *current_; }
  Ch Take() {
    const Ch c = *current_;
    if (++current_ >= end_) Refill();
    return c;
  }
  size_t Tell() const { return static_cast<size_t>(consumed_ + static_cast<uint64_t>(current_ - buffer_)); }

  // Only reading in place writes to the input, and this parser never does.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  // Reads the next block once the current one is used up; at the end it stays on the
  // terminator.
  void Refill() {
    if (ended_) {
      current_ = end_;
      return;
    }
    consumed_ += static_cast<uint64_t>(end_ - buffer_);
    uint64_t count = 0;
    const bool ok = stream_ != nullptr && stream_->Read(buffer_, SAXHandler::kBlockSize, count).IsOk();
    // Bytes that come with a failure (a filtered stream's last chunk) are still input.
    if (count > SAXHandler::kBlockSize) count = SAXHandler::kBlockSize;
    if (!ok || count == 0) ended_ = true;
    if (const void* nul = std::memchr(buffer_, '\0', count)) {
      count = static_cast<uint64_t>(static_cast<const char*>(nul) - buffer_);
      ended_ = true;
    }
    buffer_[count] = '\0';
    current_ = buffer_;
    end_ = buffer_ + count;
  }

  IO::IInputStream* stream_;
  char* buffer_;
  char* current_;
  char* end_;
  uint64_t consumed_ = 0;
  bool ended_ = false;
};

// Out of memory for the reader's own scratch (the text of a long string or key).
struct ScratchExhausted {
  size_t bytes;
};

// The reader's scratch on the process heap; a failure leaves the reader through an exception,
// since the reader itself does not check.
class ScratchAllocator {
 public:
  static const bool kNeedFree = true;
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
    const auto c = static_cast<unsigned char>(input.Peek());
    if (c != 0 && c < 0x20) return rapidjson::kParseErrorStringInvalidEncoding;
  }
  return static_cast<uint32_t>(code);
}

}  // namespace
}  // namespace CX::Data::JSON

namespace rapidjson {
// The block reader is a handful of pointers: the reader may work on a copy in registers.
template <>
struct StreamTraits<CX::Data::JSON::BlockReader> {
  enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace CX::Data::JSON {

// A parser for users. Without memory for the include key or the handler every parse fails.
SAXParser::SAXParser(const char* includeKey, uint64_t maxIncludeDepth, uint64_t includeDepth)
    : maxIncludeDepth_(maxIncludeDepth), includeDepth_(includeDepth) {
  try {
    if (includeKey != nullptr) includeKey_.assign(includeKey);
  } catch (const std::bad_alloc&) {
    return;
  }
  MakeHandler(nullptr);
}

// A parser whose events go back through the handler of the including document.
SAXParser::SAXParser(const CX::String& includeKey, uint64_t maxIncludeDepth, uint64_t includeDepth,
                     SAXHandler* parent)
    : maxIncludeDepth_(maxIncludeDepth), includeDepth_(includeDepth) {
  try {
    includeKey_ = includeKey;
  } catch (const std::bad_alloc&) {
    return;
  }
  MakeHandler(parent);
}

// Frees the handler; observers are the caller's.
SAXParser::~SAXParser() {
  if (handler_ == nullptr) return;
  handler_->~SAXHandler();
  ProcessHeap::Free(handler_);
}

// The handler with its read buffer lives on the process heap, not on the stack of a parse
// that may be nested in includes.
void SAXParser::MakeHandler(SAXHandler* parent) {
  void* block = ProcessHeap::Alloc(sizeof(SAXHandler));
  if (block != nullptr) handler_ = new (block) SAXHandler(*this, parent);
}

// Appends an observer; duplicates and null are the caller's affair.
Result SAXParser::AddObserver(ISAXParserObserver* observer) {
  try {
    observers_.push_back(observer);
  } catch (const std::bad_alloc&) {
    return Result::AllocFailed((observers_.size() + 1) * sizeof observer);
  }
  return Result::Ok();
}

// Reads one document: document begin, the reader's events, document end.
Result SAXParser::Parse(IO::IInputStream* stream) {
  if (handler_ == nullptr) return Result::Text(22, "Failed to allocate sax handler");
  // Include paths are relative to the file being read, when it is one.
  auto* file = dynamic_cast<IO::FileInputStream*>(stream);
  const char* name = file != nullptr ? file->GetName() : "";
  try {
    basePath_.assign(name);
  } catch (const std::bad_alloc&) {
    return Result::AllocFailed(std::strlen(name) + 1);
  }
  for (ISAXParserObserver* observer : observers_) {
    if (!observer->OnDocumentBegin()) return Result::Text(29, "Parsing was canceled");
  }
  Result result = Run(stream);
  if (!result.IsOk()) return result;
  for (ISAXParserObserver* observer : observers_) {
    if (!observer->OnDocumentEnd()) return Result::Text(29, "Parsing was canceled");
  }
  basePath_.clear();
  return Result::Ok();
}

// The reader over the stream with default options, its events through the handler.
Result SAXParser::Run(IO::IInputStream* stream) {
  handler_->Reset();
  BlockReader input(stream, handler_->Buffer());
  ScratchAllocator scratch;
  Reader reader(&scratch);
  try {
    const rapidjson::ParseResult parsed = reader.Parse<rapidjson::kParseDefaultFlags>(input, *handler_);
    if (!parsed.IsError()) return Result::Ok();
    return Result::Formatted(5, "JSON parsing failed with error {1}", ErrorNumber(parsed, input));
  } catch (const ScratchExhausted& failure) {
    return Result::AllocFailed(failure.bytes);
  }
}

// Reads the document in a file; its folder anchors relative include paths.
Result SAXParser::ParseFile(const char* path) {
  if (path == nullptr) return Result::Formatted(13, "Failed to open '{1}'", "");
  IO::FileInputStream file(path);
  if (!file.IsOpen()) return Result::Formatted(13, "Failed to open '{1}'", path);
  return Parse(&file);
}

}  // namespace CX::Data::JSON
