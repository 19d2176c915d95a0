#pragma once
#include <cstdint>

#include "cx/ShortWideText.h"
#include "process/IInternal.h"
#include "sdk/Object.h"

namespace Z::Process {

// The image's internal-state part. Only the image makes it. No lock: the strings are set once
// while the image is built, and the key is read and written by the rule provider alone.
class Internal final : public Object<Internal, IInternal> {
 public:
  static constexpr const char* kClassId = "Z.Process.Internal";

  static IObject* Create(IObject* outer) { return Make(outer); }

  uint32_t SetValue(uint32_t value) override {
    value_ = value;
    return 0;
  }
  uint32_t GetValue() override { return value_; }
  // A null text counts as empty.
  // The setters have no status: without memory for the copy the old text stays.
  void SetFirstString(const WChar* text) override;
  const WChar* GetFirstString() override { return first_.c_str(); }
  void SetSecondString(const WChar* text) override;
  const WChar* GetSecondString() override { return second_.c_str(); }

 private:
  friend class Object<Internal, IInternal>;

  Internal() = default;
  ~Internal() override = default;

  uint32_t value_ = 0;
  // The image's DOS and NT paths, which mostly fit in the object.
  ShortWideText<128> first_;
  ShortWideText<128> second_;
};

}  // namespace Z::Process
