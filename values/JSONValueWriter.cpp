#include "values/JSONValueWriter.h"

#include <array>

#include "cx/Base64BinStr.h"
#include "cx/JsonEscape.h"
#include "cx/String.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IOutputStream.h"
#include "values/ValueWorkStack.h"

namespace Z {
namespace {

const SDK::ClassRegistration kRegistration{JSONValueWriter::kClassId, &JSONValueWriter::Create};

// The longest indentation: the deepest start plus one TAB per open container.
constexpr uint64_t kMaxIndent = JSONValueWriter::kMaxDepth + JSONValueWriter::kMaxNesting;

// TABs to cut the indentation from; built at compile time, so that writers running in other
// static initialisers find it ready.
constexpr auto kTabs = [] {
  std::array<char, kMaxIndent> tabs{};
  for (char& c : tabs) c = '\t';
  return tabs;
}();

// One walk: the chunked output, the indentation and the open containers.
class TreeWriter {
 public:
  TreeWriter(CX::Str::FormatTarget& target, uint64_t depth) : out_(target), indent_(depth) {}

  uint32_t Run(const IValue* root) {
    const ValueKind kind = root->GetKind();
    if (kind == ValueKind::Invalid) return 0;
    if (kind != ValueKind::Array && kind != ValueKind::Object) return Scalar(root);
    if (uint32_t rc = Put(kTabs.data(), indent_)) return rc;
    if (uint32_t rc = Open(root)) return rc;
    while (!stack_.Empty()) {
      if (uint32_t rc = Step()) return rc;
    }
    return 0;
  }

  // Hands the rest of the chunk to the target.
  uint32_t Flush() { return out_.Flush() != 0 ? 11 : 0; }

 private:
  struct Frame {
    const IValue* container;
    int32_t index;
    int32_t count;
    bool isArray;
    bool written;
  };

  uint32_t Put(const char* text, uint64_t length) { return out_.Append(text, length) != 0 ? 11 : 0; }
  // A line break and the current indentation, after a comma when asked.
  uint32_t NewLine(bool comma) {
    if (uint32_t rc = comma ? Put(",\n", 2) : Put("\n", 1)) return rc;
    return Put(kTabs.data(), indent_);
  }

  // Writes a container's opening bracket and enters it; the level counts the root as 1.
  uint32_t Open(const IValue* container) {
    const bool isArray = container->GetKind() == ValueKind::Array;
    if (uint32_t rc = Put(isArray ? "[" : "{", 1)) return rc;
    if (stack_.Size() >= JSONValueWriter::kMaxNesting) return 7;
    const int32_t count = isArray ? container->ArrayCount() : container->MemberCount();
    if (!stack_.Push(Frame{container, 0, count, isArray, false})) return 22;
    ++indent_;
    return 0;
  }

  // One child of the innermost container, or its end.
  uint32_t Step() {
    Frame& frame = stack_.Top();
    if (frame.index >= frame.count) {
      const bool isArray = frame.isArray;
      stack_.Pop();
      --indent_;
      if (uint32_t rc = NewLine(false)) return rc;
      return Put(isArray ? "]" : "}", 1);
    }
    const int32_t index = frame.index++;
    const IValue* child = frame.isArray ? frame.container->Element(index) : frame.container->MemberValue(index);
    const ValueKind kind = child->GetKind();
    if (kind == ValueKind::Invalid) return 0;
    // Skipped children do not count: the comma goes only between written ones.
    if (uint32_t rc = NewLine(frame.written)) return rc;
    frame.written = true;
    const bool isContainer = kind == ValueKind::Array || kind == ValueKind::Object;
    if (!frame.isArray) {
      if (uint32_t rc = Key(frame.container->MemberName(index))) return rc;
      if (isContainer) {
        if (uint32_t rc = NewLine(false)) return rc;
      }
    }
    return isContainer ? Open(child) : Scalar(child);
  }

  // A member name, escaped, with its colon and blank.
  uint32_t Key(const char* key) {
    if (uint32_t rc = Escape(key)) return rc;
    if (uint32_t rc = Put("\"", 1)) return rc;
    if (uint32_t rc = Put(scratch_.data(), scratch_.size())) return rc;
    return Put("\": ", 3);
  }

  // The JSON body of a text into the scratch string; 21 when it is not UTF-8.
  uint32_t Escape(const char* text) {
    scratch_.clear();
    if (text == nullptr) return 21;
    const CX::Result result = CX::Data::JSON::EscapeString(text, scratch_);
    return result.code == 0 ? 0 : 21;
  }

  uint32_t Scalar(const IValue* value) {
    switch (value->GetKind()) {
      case ValueKind::Null:
        return Put("null", 4);
      case ValueKind::Bool:
        return value->GetBool(false) ? Put("true", 4) : Put("false", 5);
      case ValueKind::Int:
        return Integer(value->GetInt(0));
      case ValueKind::Double: {
        uint64_t length = 0;
        if (!CX::Str::DoubleToFixed(value->GetDouble(0.0), number_, sizeof number_, 6, length)) return 16;
        return Put(number_, length);
      }
      case ValueKind::String: {
        if (uint32_t rc = Escape(value->GetString(""))) return rc;
        if (uint32_t rc = Put("\"", 1)) return rc;
        if (uint32_t rc = Put(scratch_.data(), scratch_.size())) return rc;
        return Put("\"", 1);
      }
      case ValueKind::Binary:
        return Binary(value);
      default:
        return 16;
    }
  }

  uint32_t Integer(int64_t value) {
    // The magnitude as unsigned, so that the most negative value has one too.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char* p = number_;
    if (value < 0) *p++ = '-';
    p += CX::Str::WriteDecimal(magnitude, p, 0);
    return Put(number_, static_cast<uint64_t>(p - number_));
  }

  uint32_t Binary(const IValue* value) {
    const uint64_t size = value->GetBinarySize(0);
    scratch_.clear();
    if (size != 0) {
      const void* data = value->GetBinaryData(static_cast<const void*>(nullptr));
      if (data == nullptr) return 21;
      const CX::Result result = CX::Str::Base64BinStr().EncodeToString(data, size, scratch_);
      if (result.code != 0) return 21;
    }
    if (uint32_t rc = Put("\"base64:", 8)) return rc;
    if (uint32_t rc = Put(scratch_.data(), scratch_.size())) return rc;
    return Put("\"", 1);
  }

  CX::Str::FormatBuffer out_;
  uint64_t indent_;
  ValueWorkStack<Frame> stack_;
  CX::String scratch_;
  char number_[128];
};

// Hands each chunk to a kit stream; a short count is followed by the rest, a refusal or a
// stream that takes nothing gives 11.
class KitStreamTarget final : public CX::Str::FormatTarget {
 public:
  explicit KitStreamTarget(IO::IOutputStream& stream) : stream_(stream) {}
  uint32_t Deliver(const char* bytes, size_t length) override {
    while (length > 0) {
      uint64_t written = 0;
      if (stream_.Write(bytes, length, written) != 0 || written == 0 || written > length) return 11;
      bytes += written;
      length -= written;
    }
    return 0;
  }

 private:
  IO::IOutputStream& stream_;
};

}  // namespace

IObject* JSONValueWriter::Create(IObject* outer) { return Make(outer); }

uint32_t JSONValueWriter::Write(const IValue* value, IO::IOutputStream* stream, uint64_t depth) {
  if (stream == nullptr) return 16;
  KitStreamTarget target(*stream);
  return WriteTo(value, target, depth);
}

uint32_t JSONValueWriter::WriteTo(const IValue* value, CX::Str::FormatTarget& target, uint64_t depth) {
  if (value == nullptr || depth > kMaxDepth) return 16;
  // The work stack and the chunk stay off the caller's stack.
  auto* room = static_cast<TreeWriter*>(ZMem::Allocate(ZMem::kValue, sizeof(TreeWriter)));
  if (room == nullptr) return 22;
  TreeWriter* writer = new (room) TreeWriter(target, depth);
  uint32_t rc = writer->Run(value);
  // Whatever was formatted before a failure still goes out.
  const uint32_t flushed = writer->Flush();
  if (rc == 0) rc = flushed;
  writer->~TreeWriter();
  ZMem::Free(ZMem::kValue, room);
  return rc;
}

}  // namespace Z
