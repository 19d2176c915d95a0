// The path services under many threads: conversions while the helper stops and starts again,
// expansions while the environment refreshes, and the short-name list written while names
// arrive and the store stops.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "paths/Helper.h"
#include "paths/ShortNames.h"
#include "platform/emu/Text.h"
#include "tests/support/PathServices.h"
#include "tests/support/RunTogether.h"

namespace {

using TestSupport::PathServices;

// Stop lets the designators go while conversions may hold them: each conversion either has them
// for its whole length or answers 17.
TEST(PathServicesConcurrency, ConversionsRunWhileTheHelperStopsAndStarts) {
  PathServices services;
  Z::Paths::Helper& helper = *services.Helper();
  // Set by thread 0 after its last round; the other threads convert until they see it, so they
  // overlap the whole series of restarts.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> converted{0};
  TestSupport::RunTogether(5, [&](int t) {
    if (t == 0) {
      for (int round = 0; round < 40; ++round) {
        helper.Stop();
        helper.Start();
      }
      done = true;
      return;
    }
    while (!done.load()) {
      char* out = nullptr;
      // Even threads convert from DOS to NT and odd ones back, so both directions meet the
      // restarts.
      const uint32_t status = t % 2 == 0 ? helper.DosToNtA("C:\\Windows", &out)
                                         : helper.NtToDosA("\\Device\\HarddiskVolume1\\Windows", &out);
      // Two outcomes are right: success with the complete text, or 17 with a null buffer. A cut or
      // mixed text, another status, or a buffer handed out with a failure counts as wrong.
      if (status == 0) {
        const std::string text(out);
        if (text != (t % 2 == 0 ? "\\Device\\HarddiskVolume1\\Windows" : "C:\\Windows")) ++wrong;
        ++converted;
        helper.FreeBuffer(out);
      } else if (status != 17 || out != nullptr) {
        ++wrong;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // Without this the test would also pass if every conversion had answered 17.
  EXPECT_GT(converted.load(), 0);
}

TEST(PathServicesConcurrency, ExpansionsRunWhileTheEnvironmentRefreshes) {
  PathServices services;
  Z::Paths::Helper& helper = *services.Helper();
  // The value names another variable, so the expansions below have to resolve two levels: %Tools%
  // gives %SystemDrive%\Tools, which gives C:\Tools.
  PathServices::SetSystemVariable(u"Tools", u"%SystemDrive%\\Tools");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(5, [&](int t) {
    if (t == 0) {
      for (int round = 0; round < 60; ++round) helper.Refresh();
      done = true;
      return;
    }
    uint32_t seen = 0;
    while (!done.load()) {
      const uint32_t version = helper.GetVersion();
      // The version may stand still between two looks but must not go back. Each thread compares
      // with its own last value, so nothing is shared here.
      if (version < seen) ++wrong;
      seen = version;
      Z::WChar* out = nullptr;
      if (helper.Expand(u"%Tools%\\%windir%", &out) != 0) {
        ++wrong;
        continue;
      }
      if (Platform::Emu::ToUtf8(out) != "C:\\Tools\\C:\\Windows") ++wrong;
      helper.FreeBuffer(out);
      // One thread also takes snapshots, only to run them against the refreshes; the result is not
      // looked at.
      if (t == 1) helper.WideSnapshot();
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // The sixty refreshes account for all but one of the 61, so none was lost or counted twice.
  EXPECT_EQ(helper.GetVersion(), 61u);
}

TEST(PathServicesConcurrency, TheListIsWrittenWhileNamesArriveAndTheStoreStops) {
  PathServices services;
  Z::Paths::ShortNames& names = *services.Names();
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(6, [&](int t) {
    for (int round = 0; round < 30; ++round) {
      // Thread 0 in round 0 gives "\nA0\". The digit is the round modulo ten, so thirty rounds
      // bring ten different names, each three times.
      const std::u16string name = u"\\n" + Platform::Emu::UpCased(std::u16string(1, static_cast<char16_t>(u'a' + t))) +
                                  std::u16string(1, static_cast<char16_t>(u'0' + round % 10)) + u"\\";
      // Of the six threads, 0 and 3 add names, 1 and 4 set short names, and 2 and 5 write the
      // list.
      switch (t % 3) {
        case 0:
          names.AddName(name.c_str());
          break;
        case 1:
          names.SetShortName((u"C:\\f" + name).c_str(), (u"S" + std::u16string(1, static_cast<char16_t>(u'0' + t))).c_str());
          break;
        default: {
          const uint32_t status = names.WriteToRegistry(round % 2 == 0);
          // 18 is the answer after Stop, which may come between any two writes of the other
          // thread.
          if (status != 0 && status != 18) ++wrong;
          if (t == 5 && round == 20) names.Stop();
        }
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(names.WriteToRegistry(true), 18u) << "stopped";
  // Names added before and after the stop all count, because the set does not depend on the store
  // being open; the repeats add nothing.
  EXPECT_EQ(names.Names().size(), 20u) << "two threads, ten names each";
}

}  // namespace
