/*
 * Checks how the class registry stores, orders, replaces and creates classes by id, and how the
 * global object factory passes the same answers on through its interface. Each test builds a
 * registry of its own, so nothing depends on the classes the library registers for itself. Test
 * objects with distinct class ids show which factory ran, and the count of live object bytes shows
 * that failed or released creations leave nothing behind.
 */
#include "sdk/ClassRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/GlobalObjectFactory.h"
#include "sdk/IObjectFactory.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/TestObjects.h"

namespace {

// Reads by index up to the count and copies each name, so the list can be compared as a whole,
// order included.
std::vector<std::string> Names(Z::SDK::ClassRegistry& registry) {
  std::vector<std::string> names;
  for (uint64_t i = 0; i < registry.GetCount(); ++i) names.emplace_back(registry.GetName(i));
  return names;
}

// Registered in an order of their own, enumerated in byte order: upper case before lower case,
// so "Z.DLL" sorts between "Z.DBSQLite" and "Z.Debug".
TEST(ClassRegistry, EnumeratesIdsInByteOrder) {
  Z::SDK::ClassRegistry registry;
  for (const char* id : {"Z.Value", "Z.Debug.TimeTravel", "Z.DLL.WBList", "Z.DBSQLite.DBAsyncMgr",
                         "Z.Util.Time", "Z.Debug.OstrelTravel", "Z.IO.StreamHelper", "Z.Image.Image"}) {
    EXPECT_EQ(registry.Register(id, &ZTest::Plain::Factory), 0u);
  }
  EXPECT_EQ(Names(registry),
            (std::vector<std::string>{"Z.DBSQLite.DBAsyncMgr", "Z.DLL.WBList", "Z.Debug.OstrelTravel",
                                      "Z.Debug.TimeTravel", "Z.IO.StreamHelper", "Z.Image.Image",
                                      "Z.Util.Time", "Z.Value"}));
  // The first index past the end gives null. The largest 64-bit index is tried as well, because a
  // bounds check that added 1 to it would wrap to 0.
  EXPECT_EQ(registry.GetName(registry.GetCount()), nullptr);
  EXPECT_EQ(registry.GetName(~uint64_t{0}), nullptr);
}

TEST(ClassRegistry, LaterRegistrationReplacesTheFactory) {
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register("Z.Test.Thing", &ZTest::Plain::Factory), 0u);
  // Kept as a pointer: the later comparison is of addresses, not of text, so names handed out
  // earlier must stay valid when a class is registered again.
  const char* name = registry.GetName(0);
  ASSERT_EQ(registry.Register("Z.Test.Thing", &ZTest::Outer::Factory), 0u);
  EXPECT_EQ(registry.GetCount(), 1u);
  // The entry stays where it was; only its factory changed.
  EXPECT_EQ(registry.GetName(0), name);
  Z::IObject* object = registry.Create("Z.Test.Thing");
  ASSERT_NE(object, nullptr);
  // The object reports its own class id rather than the id it was registered under, which proves
  // that the second factory made it.
  EXPECT_STREQ(object->GetClassId(), "Z.Test.Outer");
  EXPECT_EQ(object->Release(), 0u);
}

TEST(ClassRegistry, CreateMakesOnlyExactIds) {
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register("Z.TrustLevels.Manager", &ZTest::Plain::Factory), 0u);
  const int32_t live = Z::LiveObjectBytes();
  // Near misses: a letter dropped inside, another case, a prefix, one character too many, an
  // unrelated id and the empty string. Any match by prefix or without regard to case would fail
  // here.
  for (const char* id : {"Z.TrustLevel.Manager", "z.trustlevels.manager", "Z.TrustLevels.Manage",
                         "Z.TrustLevels.Manager.", "Z.SDK.SDK", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(registry.Create(id), nullptr);
  }
  EXPECT_EQ(registry.Create(nullptr), nullptr);
  EXPECT_EQ(Z::LiveObjectBytes(), live);

  Z::IObject* object = registry.Create("Z.TrustLevels.Manager");
  ASSERT_NE(object, nullptr);
  // The object stands alone, without an outer one, and starts with one reference, so AddRef gives
  // 2.
  EXPECT_EQ(object->GetOuter(), nullptr);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), live);
}

TEST(ClassRegistry, RefusesNullIdsAndFactories) {
  Z::SDK::ClassRegistry registry;
  EXPECT_EQ(registry.Register(nullptr, &ZTest::Plain::Factory), 16u);
  EXPECT_EQ(registry.Register("Z.Test.Thing", nullptr), 16u);
  // A refused registration must not leave an entry behind.
  EXPECT_EQ(registry.GetCount(), 0u);
}

// A factory that fails passes its null on.
TEST(ClassRegistry, FailingFactoryGivesNull) {
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register("Z.Test.Failing", &ZTest::Failing::Factory), 0u);
  EXPECT_EQ(registry.Create("Z.Test.Failing"), nullptr);
}

TEST(GlobalObjectFactory, AnswersFromTheRegistry) {
  Z::SDK::ClassRegistry registry;
  ASSERT_EQ(registry.Register("Z.Test.Plain", &ZTest::Plain::Factory), 0u);
  ASSERT_EQ(registry.Register("Z.Test.Outer", &ZTest::Outer::Factory), 0u);

  // The factory works on the registry passed in, so that registry has to outlive it; here the
  // object is released before the registry goes out of scope.
  Z::SDK::GlobalObjectFactory* object = Z::SDK::GlobalObjectFactory::Make(nullptr, registry);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.SDK.GlobalObjectFactory");
  Z::IObjectFactory* factory = Z::QueryInterface<Z::IObjectFactory>(object);
  ASSERT_NE(factory, nullptr);
  EXPECT_STREQ(factory->GetInterfaceId(), "Z.IObjectFactory");

  EXPECT_EQ(factory->GetCount(), 2u);
  // "Outer" comes first although it was registered second, since the factory shows the registry's
  // byte order. Registering "Inner" later moves it to index 0.
  EXPECT_STREQ(factory->GetName(0), "Z.Test.Outer");
  EXPECT_STREQ(factory->GetName(1), "Z.Test.Plain");
  EXPECT_EQ(factory->GetName(2), nullptr);
  // A later registration shows at once: the factory keeps nothing of its own.
  ASSERT_EQ(registry.Register("Z.Test.Inner", &ZTest::Inner::Factory), 0u);
  EXPECT_EQ(factory->GetCount(), 3u);
  EXPECT_STREQ(factory->GetName(0), "Z.Test.Inner");

  Z::IObject* made = factory->Create("Z.Test.Plain");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetClassId(), "Z.Test.Plain");
  EXPECT_EQ(made->GetOuter(), nullptr);
  EXPECT_EQ(made->Release(), 0u);
  EXPECT_EQ(factory->Create("Z.Test.Missing"), nullptr);

  // QueryInterface added a reference to the one from Make, so it takes two releases to reach 0.
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
