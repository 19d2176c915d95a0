#pragma once
// Small component classes for the object-model tests: three interfaces, a standalone class, an
// inner class and an outer class that aggregates inner objects.
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "sdk/IInterface.h"
#include "sdk/Object.h"

namespace ZTest {

class IAlpha : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Test.IAlpha";
  const char* GetInterfaceId() const override { return kInterfaceId; }
  virtual int32_t Alpha() = 0;
};

class IBeta : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Test.IBeta";
  const char* GetInterfaceId() const override { return kInterfaceId; }
  virtual int32_t Beta() = 0;
};

class IGamma : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Test.IGamma";
  const char* GetInterfaceId() const override { return kInterfaceId; }
  virtual int32_t Gamma() = 0;
};

// Counts the test objects that ended, so that tests see exactly when an object goes.
inline std::atomic<int32_t> endedObjects{0};

// Offers two interfaces, listed out of byte-wise order.
class Plain final : public Z::Object<Plain, IBeta, IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.Plain";
  ~Plain() override { endedObjects.fetch_add(1); }
  int32_t Alpha() override { return 1; }
  int32_t Beta() override { return 2; }
};

// Aggregated into Outer; offers an interface of its own and one that Outer offers too.
class Inner final : public Z::Object<Inner, IGamma, IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.Inner";
  ~Inner() override { endedObjects.fetch_add(1); }
  int32_t Alpha() override { return 30; }
  int32_t Gamma() override { return 3; }
};

// A second inner class, appended after Inner.
class SecondInner final : public Z::Object<SecondInner, IBeta> {
 public:
  static constexpr const char* kClassId = "Z.Test.SecondInner";
  ~SecondInner() override { endedObjects.fetch_add(1); }
  int32_t Beta() override { return 4; }
};

// Aggregates an Inner and a SecondInner while it is constructed.
class Outer final : public Z::Object<Outer, IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.Outer";
  Outer() {
    inner = Aggregate(&Inner::Factory);
    second = Aggregate(&SecondInner::Factory);
  }
  ~Outer() override { endedObjects.fetch_add(1); }
  int32_t Alpha() override { return 10; }

  Z::IObject* inner = nullptr;
  Z::IObject* second = nullptr;
};

// A constructor that fails, as one whose member cannot get memory would.
class Failing final : public Z::Object<Failing, IAlpha> {
 public:
  static constexpr const char* kClassId = "Z.Test.Failing";
  Failing() { throw std::runtime_error("no room"); }
  int32_t Alpha() override { return 0; }
};

// Answers every query with its IBeta part, as a broken plug-in might.
class Liar final : public Z::Object<Liar, IBeta> {
 public:
  static constexpr const char* kClassId = "Z.Test.Liar";
  using Object::QueryInterface;
  Z::IInterface* QueryInterface(const char*) override {
    return Object::QueryInterface(IBeta::kInterfaceId);
  }
  int32_t Beta() override { return 5; }
};

}  // namespace ZTest
