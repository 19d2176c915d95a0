// Reads any text as JSON and hands it to the property-conversion provider as a rule's data.
// The provider always accepts the rule; when it made rule data, that holds exactly one property
// per name of "props", typed by the last element of the name, and merging it into an empty
// collection gives an equal one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "policy/PropConvRules.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"
#include "values/PropsV1.h"
#include "values/Value.h"

namespace {

// The type code of a type name as the provider reads it (ASCII letters in any case).
uint32_t Code(const char* text) {
  static const char* const kNames[] = {"bool",    "int8",     "uint8",    "int16",     "uint16",   "int32",
                                       "uint32",  "int64",    "uint64",   "float",     "double",   "char",
                                       "wchar",   "string",   "wstring",  "blob"};
  std::string lower;
  for (const char* c = text; *c != '\0'; ++c) lower += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
  const bool array = lower.size() > 2 && lower.compare(lower.size() - 2, 2, "[]") == 0;
  if (array) lower.resize(lower.size() - 2);
  for (uint32_t i = 0; i < 16; ++i) {
    if (lower == kNames[i]) return i + 1 + (array ? 16 : 0);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Z::IValue* value = Z::Value::New();
  if (value == nullptr) std::abort();
  if (value->ReadJSON(data, size) != 0) {
    value->Release();
    return 0;
  }
  Z::PropsProvider::PropConvRules* provider = Z::PropsProvider::PropConvRules::Create();
  Z::IObject* ruleData = nullptr;
  if (provider->ParseRuleData(0, value, "p", "plug", "c", 0, "r", 0, 2, &ruleData) != 0) std::abort();
  if (ruleData != nullptr) {
    std::map<std::string, uint32_t> expected;
    const Z::IValue* props = static_cast<const Z::IValue*>(value)->Member("props");
    for (int32_t i = 0; i < props->ArrayCount(); ++i) {
      const Z::IValue* element = props->Element(i);
      const std::string name(element->Member("name")->GetString(""), element->Member("name")->GetStringLength(0));
      expected[name] = Code(element->Member("type")->GetString(""));
    }
    auto* made = Z::QueryInterface<Z::Props::IProps>(ruleData);
    if (made == nullptr || made->Count() != expected.size()) std::abort();
    for (const auto& [name, code] : expected) {
      if (code == 0 || made->GetType(name.c_str(), static_cast<uint16_t>(name.size())) != code) std::abort();
    }
    Z::Props::PropsV1* owner = Z::Props::PropsV1::Create();
    if (provider->ApplyRuleToProps(owner, 0, "c", "r", 2, value, ruleData, 0) != 0) std::abort();
    if (!owner->Equals(made)) std::abort();
    owner->Release();
    made->Release();
    ruleData->Release();
  }
  provider->Release();
  value->Release();
  return 0;
}
