#pragma once
// A process manager in an object manager of its own, fed with images the way the hub feeds
// it, and read back through its look-ups. Every test ends with every object released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "diagnostics/IDebugManager.h"
#include "process/Image.h"
#include "process/Manager.h"
#include "sdk/Object.h"
#include "sdk/ObjectBlock.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"

namespace ProcessTableTests {

using Relation = Z::Process::Manager::Relation;

// Counts what the manager reports to the optional recorder.
class Recorder final : public Z::Object<Recorder, Z::Debug::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.Recorder";
  std::atomic<int> records{0};
  std::atomic<int> written{0};
  uint32_t NotifyApplyRules(Z::Policy::IAllRules*) override { return 0; }
  uint32_t OnProcessRecord(Z::IObject*) override {
    ++records;
    return 0;
  }
  uint32_t OnProcessWritten(Z::IObject*) override {
    ++written;
    return 0;
  }
};

class ProcessTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    objects_ = Z::ObjectManager::Make(nullptr);
    ASSERT_NE(objects_, nullptr);
    manager_ = Z::Process::Manager::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    ASSERT_EQ(objects_->AddObject(manager_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(manager_->Stop(), 0u);
    manager_->Release();
    objects_->Release();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_) << "every process object released";
  }

  void StartTable() { ASSERT_EQ(manager_->Start(), 0u); }

  // A new image with the properties the hub writes for a process start; one reference.
  static Z::IObject* NewProcess(const std::string& puid, uint32_t pid, uint32_t parentPid) {
    Z::IObject* object = Z::Image::Image::Create(nullptr);
    auto* props = Z::QueryInterface<Z::Props::IProps>(object);
    EXPECT_EQ(props->SetString("puid", puid.c_str()), 0u);
    EXPECT_EQ(props->SetUInt32("pid", pid), 0u);
    EXPECT_EQ(props->SetUInt32("parent_pid", parentPid), 0u);
    EXPECT_EQ(props->SetString("file.path", ("C:\\" + puid + ".exe").c_str()), 0u);
    props->Release();
    return object;
  }

  // Adds a process as the hub does, then lets the table hold the only reference.
  uint32_t Add(const std::string& puid, uint32_t pid, uint32_t parentPid, int64_t startTime) {
    Z::IObject* object = NewProcess(puid, pid, parentPid);
    const uint32_t status = manager_->AddProcess(object, true, startTime);
    object->Release();
    return status;
  }

  // The tree as text: each process by its puid, "~" after an ended one, children in
  // parentheses in their order.
  std::string Tree() {
    std::string text;
    for (Z::Process::IReader* top = manager_->GetTopLevelReader(false); top != nullptr;) {
      if (!text.empty()) text += ' ';
      text += Subtree(top);
      Z::Process::IReader* next = manager_->GetReader(top->GetPuid(), Relation::kNextSibling);
      top->Release();
      top = next;
    }
    return text;
  }

  // A string property of a process in the table; "(none)" when it lacks it.
  std::string Prop(const std::string& puid, const char* name) {
    Z::Process::IReader* reader = manager_->GetReader(puid.c_str(), Relation::kSelf);
    if (reader == nullptr) return "(not in the table)";
    auto* props = Z::QueryInterface<Z::Props::IProps>(reader->GetObject());
    std::string value = "(none)";
    if (props->IsType(14, name)) value = props->GetString(name, nullptr, nullptr)->Chars();
    if (props->IsType(1, name)) value = props->GetBool(name, nullptr, true) ? "true" : "false";
    props->Release();
    reader->Release();
    return value;
  }

  Z::ObjectManager* objects_ = nullptr;
  Z::Process::Manager* manager_ = nullptr;

 private:
  std::string Subtree(Z::Process::IReader* node) {
    std::string text = node->GetPuid();
    if (!node->IsActive()) text += '~';
    Z::Process::IReader* child = manager_->GetReader(node->GetPuid(), Relation::kFirstChild);
    if (child == nullptr) return text;
    text += '(';
    bool first = true;
    while (child != nullptr) {
      if (!first) text += ' ';
      first = false;
      text += Subtree(child);
      Z::Process::IReader* next = manager_->GetReader(child->GetPuid(), Relation::kNextSibling);
      child->Release();
      child = next;
    }
    return text + ')';
  }

  int32_t liveBefore_ = 0;
};

}  // namespace ProcessTableTests
