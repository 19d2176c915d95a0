// The JSON dump decodes driver records, which are outside input: arbitrary bytes go to the
// operations document (the record check first), and whatever it builds must write as JSON
// that the kit reads back, with one "Values" entry per typed value of the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/OstrelTravel.h"
#include "hub/DriverRecord.h"
#include "sdk/IBuffer.h"
#include "values/Value.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the bytes given, so that a read past them shows.
  const std::vector<uint8_t> bytes(data, data + size);
  Z::IValue* document = Z::Value::New();
  Require(document != nullptr);
  const uint32_t status = Z::Debug::OstrelTravel::BuildOperationDocument(
      bytes.data(), bytes.size(), 1, true, true, false, 2, 3, 4, document);
  const bool accepted = Z::QB::CheckDriverRecord(bytes.data(), bytes.size(), nullptr);
  Require(accepted == (status == 0));
  if (status == 0) {
    Z::Util::IBuffer* text = nullptr;
    Require(document->WriteJSON(&text) == 0);
    Z::IValue* back = Z::Value::New();
    Require(back->ReadJSON(text->GetData(), text->GetSize()) == 0);
    const uint8_t* record = bytes.data();
    const uint32_t offset = Z::QB::LoadField<uint32_t>(record + offsetof(Z::QB::DriverRecord, Values));
    const Z::QB::CheckedArray values = Z::QB::CheckedArrayAt(record, offset);
    Require(back->Member("data")->Member("Values")->ArrayCount() == static_cast<int32_t>(values.count));
    back->Release();
    text->Release();
  }
  document->Release();
  return 0;
}
