// The provider that adds nothing.
#include <gtest/gtest.h>

#include "providers/Flag.h"
#include "providers/IPropsProvider.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"
#include "values/PropsV1.h"

namespace {

TEST(FlagProviderTest, AnswersTheContractWithoutAddingAnything) {
  // Read before the first object exists, so the equality on the test's last line covers the
  // provider, the owner and both interface pointers.
  const int32_t liveBefore = Z::LiveObjectBytes();
  Z::IObject* object = Z::SDK::ClassRegistry::Instance().Create("Z.PropsProvider.Flag");
  ASSERT_NE(object, nullptr) << "registered under its class id";
  auto* provider = Z::QueryInterface<Z::Props::IPropsProvider>(object);
  ASSERT_NE(provider, nullptr);

  Z::Props::PropsV1* owner = Z::Props::PropsV1::Create();
  auto* props = Z::QueryInterface<Z::Props::IProps>(owner);
  ASSERT_EQ(props->SetString("file.path", "C:\\Tools\\app.exe"), 0u);
  EXPECT_EQ(provider->GetProps(owner, nullptr), 0u);
  EXPECT_EQ(props->Count(), 1u) << "nothing added";
  EXPECT_EQ(props->GetFlag("file.path", nullptr), 0u) << "nothing flagged";

  // Here the provider itself stands in as the owner: a live object, but one that offers no
  // property collection. It gets the same 16 as a null owner.
  EXPECT_EQ(provider->GetProps(object, nullptr), 16u) << "an owner without a property collection";
  EXPECT_EQ(provider->GetProps(nullptr, nullptr), 16u);

  props->Release();
  owner->Release();
  provider->Release();
  // Each QueryInterface result carries a reference of its own and is released on its own. The
  // provider object comes last, so the 0 it returns shows that no reference to it is left, not
  // even from the GetProps calls.
  EXPECT_EQ(object->Release(), 0u) << "the provider holds no reference of its own";
  EXPECT_EQ(Z::LiveObjectBytes(), liveBefore);
}

TEST(FlagProviderTest, KeepsTheHostValueItIsGiven) {
  Z::PropsProvider::Flag* flag = Z::PropsProvider::Flag::Create();
  // 2 is the value before SetHostValue has been called.
  EXPECT_EQ(flag->GetHostValue(), 2u);
  EXPECT_EQ(flag->SetHostValue(7), 0u);
  EXPECT_EQ(flag->GetHostValue(), 7u);
  flag->Release();
}

}  // namespace
