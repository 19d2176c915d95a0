#pragma once
// Small helpers for the value tests: an owning handle, JSON text in and out of a value, and a
// chunk target that can be told to refuse.
#include <cstdint>
#include <string>

#include "cx/Formatter.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace ZTest {

// Holds one reference to a value and drops it at the end of the scope.
class Held {
 public:
  explicit Held(Z::IValue* value = Z::Value::New()) : value_(value) {}
  ~Held() {
    if (value_ != nullptr) value_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Z::IValue* operator->() const { return value_; }
  Z::IValue* get() const { return value_; }
  Z::IValue* release() {
    Z::IValue* v = value_;
    value_ = nullptr;
    return v;
  }

 private:
  Z::IValue* value_;
};

// Collects delivered chunks; refuses every delivery once `limit` bytes have arrived.
class TextTarget final : public CX::Str::FormatTarget {
 public:
  explicit TextTarget(uint64_t limit = UINT64_MAX) : limit_(limit) {}
  uint32_t Deliver(const char* bytes, size_t length) override {
    if (text.size() + length > limit_) return 11;
    text.append(bytes, length);
    ++deliveries;
    return 0;
  }
  std::string text;
  uint32_t deliveries = 0;

 private:
  uint64_t limit_;
};

// The writer's text of a value; the status goes to `rc` when asked for.
inline std::string WriteText(const Z::IValue* value, uint64_t depth = 0, uint32_t* rc = nullptr) {
  TextTarget target;
  const uint32_t status = Z::JSONValueWriter::WriteTo(value, target, depth);
  if (rc != nullptr) *rc = status;
  return target.text;
}

}  // namespace ZTest
