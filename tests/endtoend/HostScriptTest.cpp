// A host that only loads the shared library has the emulated driver play a script of operations
// once the kit has connected and its policy is in force, and reads back the verdicts, through
// the environment alone (ZSDK_DRIVER_SCRIPT, ZSDK_DRIVER_VERDICTS, ZSDK_VOLUMES). The Windows
// library calls the system's driver, so this is for the Linux library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "policy/ILayerRules.h"
#include "sdk/Entry.h"
#include "sdk/HostObject.h"
#include "sdk/IEventHandler.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKStartWithConfigs.h"
#include "sdk/QueryInterface.h"
#include "tests/support/Environment.h"
#include "tests/support/Isolated.h"
#include "tests/support/PEBuilder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"
#include "values/IValue.h"

namespace {

// The host's plug-in, through whose owner it reaches the policy store.
class Anchor final : public Z::HostObject<Anchor, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Acme.Anchor";
  uint32_t OnEvent(Z::IObject*) override { return 0; }
};

template <typename T>
struct Released {
  void operator()(T* object) const { object->Release(); }
};
template <typename T>
using Held = std::unique_ptr<T, Released<T>>;

constexpr const char* kScript = R"(# what the driver reports, once the host's policy is in force
wait rules
start name=shell pid=100 image=C:\Windows\explorer.exe
start name=evil pid=1000 creator=100 image=C:\Tools\evil.exe
start name=tool pid=1001 creator=100 image="C:\Program Files\Tool\tool.exe" scanid=7
op name=secret class=1 id=2 pid=1001 actions=2 v0=wstr:C:\Users\ann\Secret\plan.txt
op name=plain class=1 id=2 pid=1001 actions=2 v0=wstr:C:\Users\ann\notes.txt
jump name=typo
stop name=bye pid=1001
)";

constexpr const char* kPolicy = R"({"plugins": [{"name": "acme", "rules": {"providers": [
  {"name": "Z.Process.WBList", "categories": [{"name": "starts", "priority": 1, "rules": [
    {"name": "no-evil", "priority": 1, "mode": "production",
     "process_match": {"expr": "prop(\"file.path\") ### \"**\\\\evil.exe\""}, "data": {"action": "deny"}}]}]},
  {"name": "Z.QB.OperationManager", "categories": [{"name": "files", "priority": 1, "rules": [
    {"name": "no-secrets", "priority": 1, "mode": "production", "process_match": {"expr": "true"},
     "data": {"type": "rule", "conditions": [
       {"name": "secret-writes", "operationclass_id": 1, "operation_id": 2, "operation_type": "pre",
        "actions": [2], "verdict_result": "deny", "expr": "oprval(0) ### L\"**\\\\secret\\\\**\""}]}}]}]}]}}]})";

// Starts the kit the library holds as a host does, loads the policy, waits for the script's
// end and stops; what went wrong, or nothing.
std::string RunHost(Z::GetObjectFn entry, const TestSupport::TempFolder& folder) {
  Z::IObject* object = entry("Z.SDK.SDK");
  if (object == nullptr) return "no SDK";
  Held<Z::SDK::ISDK> sdk(Z::QueryInterface<Z::SDK::ISDK>(object));
  Held<Z::SDK::ISDKStartWithConfigs> starter(Z::QueryInterface<Z::SDK::ISDKStartWithConfigs>(object));
  object->Release();
  Held<Anchor> anchor(new Anchor());
  const std::u16string data = (folder.Path() / "data").u16string();
  const Z::SDK::StartOptions options{Z::SDK::kUsePath | Z::SDK::kAddProcessWBList, data.c_str()};
  const Z::SDK::PluginEntry entries[] = {{anchor.get(), nullptr, nullptr}};
  const char* configuration = R"({"plugins": [
      {"name": "Z.Process.WBList", "config": {"status": 1, "default_verdict_result": "allow"}},
      {"name": "Z.PropsProvider.Certificate", "config": {"async_cat_status": 1}}]})";
  if (uint32_t status = starter->StartWithConfigs(entries, 1, &options, configuration)) {
    return "start: " + std::to_string(status);
  }
  std::string problem;
  {
    Z::IObjectManager* objects = anchor->GetOwner();
    Held<Z::Policy::IIntegratorRules> layer(Z::GetInterface<Z::Policy::IIntegratorRules>(objects));
    Z::IObject* made = objects->CreateObject("Z.Value");
    Held<Z::IValue> value(Z::QueryInterface<Z::IValue>(made));
    if (made != nullptr) made->Release();
    if (!layer || !value || value->ReadJSON(kPolicy) != 0 || layer->SetRules(value.get()) != 0 ||
        layer->ApplyRules(true, true) != 0) {
      problem = "the policy did not load";
    }
  }
  if (problem.empty() && !ZTest::WaitUntil([&] { return folder.Read("verdicts").find("\nend ") != std::string::npos; })) {
    problem = "the script did not end: " + folder.Read("verdicts");
  }
  if (const uint32_t stopped = sdk->Stop(); stopped != 0 && problem.empty()) problem = "stop: " + std::to_string(stopped);
  return problem;
}

// The script's lines as the host reads them back, compared by their start (ids vary).
std::string CheckVerdicts(const std::string& text) {
  const std::vector<std::string> expected = {
      "wait rules ok",
      "shell allowed by=kit condition=0 item=1:allow:kit:production:0",
      "evil denied by=kit condition=0 item=1:deny:kit:production:0",
      "tool allowed by=kit condition=0 item=1:allow:kit:production:0",
      "secret denied by=rule condition=",
      "plain allowed by=none condition=0 item=2:none:none:production:0",
      "error: line 8: unknown step \"jump\"",
      "bye delivered",
      "end 7 steps",
  };
  std::istringstream lines(text);
  std::string line;
  for (const std::string& start : expected) {
    if (!std::getline(lines, line)) return "missing \"" + start + "\" in:\n" + text;
    if (line.rfind(start, 0) != 0) return "\"" + line + "\" where \"" + start + "\" was due, in:\n" + text;
  }
  // The secret write: the rule's condition decided and was the one the driver listed.
  const size_t at = text.find("secret denied by=rule condition=");
  const std::string secret = text.substr(at, text.find('\n', at) - at);
  const std::string id = secret.substr(secret.find("condition=") + 10, secret.find(' ', secret.find("condition=")) -
                                                                           secret.find("condition=") - 10);
  if (id == "0" || secret.find("item=2:deny:rule:production:" + id + " listed=" + id) == std::string::npos) {
    return "the secret write's line: " + secret;
  }
  return "";
}

TEST(HostScript, TheDriverPlaysTheHostsScriptAndWritesItsVerdicts) {
  auto body = []() -> std::string {
    TestSupport::TempFolder folder;
    folder.Write("c/Windows/.keep", "");
    // The tool is an executable the driver opens for the kit by its scan id; only a process the
    // kit sees as one gets its rules into a block, which its secret write meets.
    TestSupport::PELayout executable;
    executable.characteristics = 0x0022;
    const TestSupport::PEImage image = TestSupport::BuildPE(executable);
    folder.Write("c/Program Files/Tool/tool.exe", std::string(image.bytes.begin(), image.bytes.end()));
    folder.Write("data/.keep", "");
    folder.Write("script", kScript);
    TestSupport::SetEnv("ZSDK_VOLUMES", ("C:=" + folder / "c").c_str());
    TestSupport::SetEnv("ZSDK_DRIVER_SCRIPT", (folder / "script").c_str());
    TestSupport::SetEnv("ZSDK_DRIVER_VERDICTS", (folder / "verdicts").c_str());
    const std::string path = std::string(ZSDK_OUT_DIR) + "/" + ZSDK_KIT_LIBRARY;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return dlerror();
    auto entry = reinterpret_cast<Z::GetObjectFn>(dlsym(library, Z::kEntryName));
    std::string problem = entry != nullptr ? RunHost(entry, folder) : "no entry";
    dlclose(library);
    if (problem.empty()) problem = CheckVerdicts(folder.Read("verdicts"));
    return problem;
  };
  EXPECT_ISOLATED(body);
}

}  // namespace
