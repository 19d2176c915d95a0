#pragma once
#include "sdk/IStreamHelper.h"
#include "sdk/Object.h"

namespace Z::IO {

// Opens the kit's file streams by path: each call makes a stream with its factory and opens
// it. It has no state; the class registry makes it by its class id.
class StreamHelper final : public Object<StreamHelper, IStreamHelper> {
 public:
  static constexpr const char* kClassId = "Z.IO.StreamHelper";

  IInputStream* OpenInputStream(const char16_t* path) override;
  IInputStream* OpenInputStream(const char* path) override;
  IOutputStream* OpenOutputStream(const char16_t* path) override;
  IOutputStream* OpenOutputStream(const char* path) override;
};

}  // namespace Z::IO
