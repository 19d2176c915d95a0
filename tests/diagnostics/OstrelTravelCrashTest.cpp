// The JSON-dump recorder killed while its pool writes: every dump under its final name is whole
// (its content's MD5 is its name), and at most the save path's temporary files lie beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diagnostics/OstrelTravel.h"
#include "platform/Modules.h"
#include "tests/diagnostics/DumpFixtures.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/support/CrashTest.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/TempFolder.h"
#include "values/Value.h"

namespace ZTest {
namespace {

using Z::Debug::OstrelTravel;

struct Doc {
  explicit Doc(const char* json) : value(Z::Value::New()) { value->ReadJSON(json); }
  ~Doc() { value->Release(); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  Z::IValue* value;
};

// "" when every dump is whole; else what is wrong.
std::string WholeDumps(const TestSupport::TempFolder& folder) {
  for (const auto& [path, content] : Files(folder.Path())) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") continue;
    if (name.size() != 37 || name.substr(32) != ".json") return "unexpected file " + path;
    if (UpperMd5(content.data(), content.size()) != name.substr(0, 32)) return "torn dump " + path;
  }
  return "";
}

TEST(OstrelTravelCrash, AKilledRecorderLeavesOnlyWholeDumps) {
  TestSupport::TempFolder folder;
  // Many small dumps, each a file of its own (the documents differ in their time stamps), so
  // that kills land between a file's creation and its last byte.
  const TestSupport::BuiltRecord record =
      TestSupport::RecordBuilder().Class(1).Id(2).Pre().Value(TestSupport::TypedValue::String("dump")).Build();
  TestSupport::CrashTest crash("operation dumps", 20);
  crash.Delays(std::chrono::milliseconds(5), std::chrono::milliseconds(80));
  crash.Run(
      [&](const TestSupport::CrashTrial&) {
        OstrelTravel* recorder = OstrelTravel::Make(nullptr);
        Doc config(R"({"threads": 4})");
        recorder->UpdateConfig(config.value);
        const std::u16string dump = TestSupport::Wide(folder.Path().string()) + Platform::kHostPathSeparator;
        recorder->SetDumpFolder(Z::WString(dump.begin(), dump.end()));
        for (uint64_t stamp = 0;; ++stamp) {
          // Closing waits for the queued writes, so the queue stays short.
          recorder->OpenRecording();
          for (int i = 0; i < 64; ++i) {
            if (recorder->RecordOperation(record.Record(), record.Size(), 1, true, true, false, 0, 0, stamp) != 0) {
              std::fprintf(stderr, "a recording call failed\n");
              return;
            }
          }
          recorder->CloseRecording();
        }
      },
      [&](const TestSupport::CrashTrial&) { return WholeDumps(folder); });
  EXPECT_EQ(WholeDumps(folder), "");
}

}  // namespace
}  // namespace ZTest
