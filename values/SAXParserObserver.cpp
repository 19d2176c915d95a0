/*
 * Turns JSON events into a value tree, with current_ as the open container. Begin events descend
 * through Open, end events climb back through Close, and scalars set the node that NextValue hands
 * them. OnKey has to come before its member's value, since the name waits in key_ until NextValue
 * uses it.
 */
#include "values/SAXParserObserver.h"

#include <cstring>

#include "cx/Base64BinStr.h"
#include "sdk/ZMem.h"

namespace Z {
namespace {

constexpr char kBinaryPrefix[] = "base64:";
static_assert(sizeof kBinaryPrefix - 1 == SAXParserObserver::kBinaryPrefixLength);

}  // namespace

bool SAXParserObserver::IsBinaryText(const char* text, uint64_t length) {
  return text != nullptr && length >= kBinaryPrefixLength && std::memcmp(text, kBinaryPrefix, kBinaryPrefixLength) == 0;
}

// Decodes a "base64:" payload into the value; a payload that does not decode leaves null.
void SAXParserObserver::SetBinaryText(IValue* value, const char* payload, uint64_t length) {
  value->SetNull();
  // The value is already null here, so an empty payload or a length such as 5 just returns.
  if (length == 0 || length % 4 != 0) return;
  const CX::Str::Base64BinStr base64;
  const uint64_t size = base64.GetBinSizeFromStrLen(payload, length);
  if (size == 0 || value->AllocBinary(size) != 0) return;
  void* data = value->GetBinaryData(static_cast<void*>(nullptr));
  // AllocBinary has already made the value a binary block, so a failed decode must reset it or
  // unfilled bytes would stay.
  if (base64.Decode(payload, length, data, size).code != 0) value->SetNull();
}

SAXParserObserver::~SAXParserObserver() {
  if (key_ != nullptr) ZMem::Free(ZMem::kValue, key_);
}

IValue* SAXParserObserver::NextValue() {
  if (rootPending_) {
    rootPending_ = false;
    return target_;
  }
  if (current_->IsObject()) return current_->AddMember(key_ != nullptr ? key_ : "", false);
  return current_->AddElement(-1);
}

bool SAXParserObserver::Open(ValueKind kind) {
  // The root container is the target itself, which current_ already points to, so only its kind
  // changes.
  if (rootPending_) {
    rootPending_ = false;
    return target_->SetKind(kind) == 0;
  }
  IValue* child = NextValue();
  if (child->IsInvalid() || child->SetKind(kind) != 0) return false;
  current_ = child;
  return true;
}

bool SAXParserObserver::Close() {
  current_ = current_->GetParent();
  return true;
}

bool SAXParserObserver::OnKey(const char* text, uint64_t length) {
  // Using >= leaves room for the terminator: 63 bytes fit a capacity of 64, while 64 bytes
  // reallocate to 65. Capacity starts at 0, so even an empty first name allocates.
  if (length >= keyCapacity_) {
    const uint64_t capacity = length < 64 ? 64 : length + 1;
    auto* key = static_cast<char*>(ZMem::Allocate(ZMem::kValue, capacity));
    if (key == nullptr) return false;
    if (key_ != nullptr) ZMem::Free(ZMem::kValue, key_);
    key_ = key;
    keyCapacity_ = capacity;
  }
  std::memcpy(key_, text, length);
  key_[length] = '\0';
  return true;
}

bool SAXParserObserver::OnNull() { return NextValue()->SetNull() == 0; }

bool SAXParserObserver::OnBool(bool value) { return NextValue()->SetBool(value) == 0; }

bool SAXParserObserver::OnInt(int64_t value) { return NextValue()->SetInt(value) == 0; }

bool SAXParserObserver::OnUInt(uint64_t value) { return NextValue()->SetInt(static_cast<int64_t>(value)) == 0; }

bool SAXParserObserver::OnDouble(double value) { return NextValue()->SetDouble(value) == 0; }

bool SAXParserObserver::OnString(const char* text, uint64_t length) {
  IValue* value = NextValue();
  // SetBinaryText reports no status, so a refused member must be caught here for the parse to
  // stop.
  if (value->IsInvalid()) return false;
  if (text == nullptr) return value->SetString("", 0) == 0;
  if (IsBinaryText(text, length)) {
    SetBinaryText(value, text + kBinaryPrefixLength, length - kBinaryPrefixLength);
    return true;
  }
  // The text ends at an escaped NUL, as stored strings do.
  const void* nul = std::memchr(text, '\0', length);
  // For the five bytes "ab\0cd", kept is 2.
  const uint64_t kept = nul != nullptr ? static_cast<uint64_t>(static_cast<const char*>(nul) - text) : length;
  return value->SetString(text, kept) == 0;
}

}  // namespace Z
