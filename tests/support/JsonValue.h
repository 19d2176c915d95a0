#pragma once
// A value read from JSON text for the length of a scope; an unreadable text leaves it null.
//
//   TestSupport::JsonValue match("{\"expr\": \"true\"}");
//   matcher->Compile(match.get(), &compiled);
#include <string>

#include "values/Value.h"

namespace TestSupport {

class JsonValue {
 public:
  explicit JsonValue(const std::string& text) : value_(Z::Value::New()) {
    if (value_->ReadJSON(text.c_str()) != 0) value_->SetNull();
  }
  ~JsonValue() { value_->Release(); }
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  Z::IValue* get() const { return value_; }

 private:
  Z::IValue* value_;
};

}  // namespace TestSupport
