#include "cx/SAXParser.h"

#include <cstring>
#include <new>

#include "cx/FileInputStream.h"
#include "cx/ProcessHeap.h"
#include "cx/SAXHandler.h"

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

// Tells every observer in turn that a document begins or ends, until one refuses. By index: an
// observer that adds another one must not leave this loop on freed memory.
bool SAXParser::Announce(bool (ISAXParserObserver::*event)()) {
  for (size_t i = 0; i < observers_.size(); ++i) {
    if (!(observers_[i]->*event)()) return false;
  }
  return true;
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
  if (!Announce(&ISAXParserObserver::OnDocumentBegin)) return Result::Text(29, "Parsing was canceled");
  Result result = handler_->Read(stream);
  if (!result.IsOk()) return result;
  if (!Announce(&ISAXParserObserver::OnDocumentEnd)) return Result::Text(29, "Parsing was canceled");
  basePath_.clear();
  return Result::Ok();
}

// Reads the document in a file; its folder anchors relative include paths.
Result SAXParser::ParseFile(const char* path) {
  if (path == nullptr) return Result::Formatted(13, "Failed to open '{1}'", "");
  IO::FileInputStream file(path);
  if (!file.IsOpen()) return Result::Formatted(13, "Failed to open '{1}'", path);
  return Parse(&file);
}

}  // namespace CX::Data::JSON
