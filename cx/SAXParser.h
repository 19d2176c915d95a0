#pragma once
#include <cstdint>
#include <vector>

#include "cx/IInputStream.h"
#include "cx/ISAXParserObserver.h"
#include "cx/Result.h"
#include "cx/String.h"

namespace CX::Data::JSON {

class SAXHandler;

// Reads one JSON document from a stream and hands its events to observers in the order they
// were added. An object member named by the include key, whose value is a file path, is
// replaced by the members of the document in that file, up to a nesting of includes.
class SAXParser {
 public:
  // An empty (or null) include key turns includes off; users start at include depth 0.
  SAXParser(const char* includeKey, uint64_t maxIncludeDepth, uint64_t includeDepth = 0);
  ~SAXParser();
  SAXParser(const SAXParser&) = delete;
  SAXParser& operator=(const SAXParser&) = delete;

  // Observers are not owned and must outlive every parse.
  Result AddObserver(ISAXParserObserver* observer);
  // 0; 5 "JSON parsing failed with error {1}" with the reader's error number; 22 when the
  // parser has no event handler; 29 when an observer refused the document's begin or end.
  Result Parse(IO::IInputStream* stream);
  // As Parse, over the file at a UTF-8 path; 13 "Failed to open '{1}'" when it cannot be opened.
  Result ParseFile(const char* path);

 private:
  friend class SAXHandler;
  using Observers = std::vector<ISAXParserObserver*, ProcessHeapAlloc<ISAXParserObserver*>>;

  // A parser for a document included by the one that `parent` handles.
  SAXParser(const CX::String& includeKey, uint64_t maxIncludeDepth, uint64_t includeDepth, SAXHandler* parent);
  void MakeHandler(SAXHandler* parent);
  bool Announce(bool (ISAXParserObserver::*event)());

  CX::String basePath_;
  Observers observers_;
  CX::String includeKey_;
  uint64_t maxIncludeDepth_;
  uint64_t includeDepth_;
  SAXHandler* handler_ = nullptr;
};

}  // namespace CX::Data::JSON
