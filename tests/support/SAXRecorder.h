#pragma once
// An observer of the JSON event parser that writes every event down as a short word, and
// helpers that parse a text or a file with it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cx/ISAXParserObserver.h"
#include "cx/MemInputStream.h"
#include "cx/SAXParser.h"

namespace TestSupport {

// Events as words: "begin" "end" "{" "}" "[" "]" "k:name" "null" "true" "false" "i:-1" "u:1"
// "d:1.5" "s:text". It refuses the first event whose word equals `refuse`.
class SAXRecorder : public CX::Data::JSON::ISAXParserObserver {
 public:
  explicit SAXRecorder(std::string refuse = {}) : refuse_(std::move(refuse)) {}

  bool OnDocumentBegin() override { return Note("begin"); }
  bool OnDocumentEnd() override { return Note("end"); }
  bool OnObjectBegin() override { return Note("{"); }
  bool OnObjectEnd() override { return Note("}"); }
  bool OnArrayBegin() override { return Note("["); }
  bool OnArrayEnd() override { return Note("]"); }
  bool OnKey(const char* text, uint64_t length) override { return Note("k:" + std::string(text, length)); }
  bool OnNull() override { return Note("null"); }
  bool OnBool(bool value) override { return Note(value ? "true" : "false"); }
  bool OnInt(int64_t value) override { return Note("i:" + std::to_string(value)); }
  bool OnUInt(uint64_t value) override { return Note("u:" + std::to_string(value)); }
  bool OnDouble(double value) override {
    char text[40];
    std::snprintf(text, sizeof text, "d:%.17g", value);
    return Note(text);
  }
  bool OnString(const char* text, uint64_t length) override { return Note("s:" + std::string(text, length)); }

  // The words joined by single spaces.
  std::string Joined() const {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
  }

  std::vector<std::string> words;

 private:
  bool Note(std::string word) {
    const bool refused = !refused_ && word == refuse_;
    refused_ = refused_ || refused;
    words.push_back(std::move(word));
    return !refused;
  }

  std::string refuse_;
  bool refused_ = false;
};

struct SAXOutcome {
  uint32_t code;
  std::string message;
  std::string events;
};

// Parses bytes from a memory stream with one recorder.
inline SAXOutcome ParseJson(const std::string& bytes, const char* includeKey = "", uint64_t maxDepth = 16,
                            const std::string& refuse = {}) {
  CX::Data::JSON::SAXParser parser(includeKey, maxDepth);
  SAXRecorder recorder(refuse);
  parser.AddObserver(&recorder);
  CX::IO::MemInputStream stream(bytes.data(), bytes.size());
  const CX::Result result = parser.Parse(&stream);
  return {result.code, result.message, recorder.Joined()};
}

// Parses a file with one recorder.
inline SAXOutcome ParseJsonFile(const std::string& path, const char* includeKey = "include",
                                uint64_t maxDepth = 16, const std::string& refuse = {}) {
  CX::Data::JSON::SAXParser parser(includeKey, maxDepth);
  SAXRecorder recorder(refuse);
  parser.AddObserver(&recorder);
  const CX::Result result = parser.ParseFile(path.c_str());
  return {result.code, result.message, recorder.Joined()};
}

// The message of a reader error.
inline std::string JsonError(uint32_t number) { return "JSON parsing failed with error " + std::to_string(number); }

}  // namespace TestSupport
