#pragma once
// The items of a recorded session as the driver simulator replays them: one task per row of the
// recording's filter, notification, rule and policy cursors, holding that row and its data.
#include <cstdint>

#include "diagnostics/ITimeTravel.h"
#include "sdk/IBuffer.h"
#include "sdk/IObjectFwd.h"

namespace Z::QB {
class IOperationManager;
}  // namespace Z::QB

namespace Z::QB::Simulator {

// One recorded item. Not a component: no id, no reference count; the simulator owns it.
class ITask {
 public:
  virtual ~ITask() = default;
  // The row's time stamp, in microseconds.
  virtual uint64_t Time() const = 0;
  // Replays the item; failures are logged here and the caller does not look at the result.
  virtual uint32_t Run(IOperationManager* hub, IObjectManager* manager) = 0;
  // Fills the task from the cursor's next row: 0, 31 at the end, or the cursor's error.
  virtual uint32_t Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) = 0;
  // The row's data buffer, which the task owns.
  virtual Util::IBuffer* Data() = 0;
  // Whether the row can be replayed at all: a driver record must pass the record check.
  virtual bool Replayable() const { return true; }
};

// The four kinds, in the order the simulator loads them.
enum class TaskKind : uint32_t { kFilter, kNotification, kRule, kPolicy };

// A new task of the kind with an empty row and a new empty buffer; null without memory.
ITask* CreateTask(TaskKind kind);

// The cursor of a kind over one recorded thread.
uint32_t OpenTaskCursor(TaskKind kind, Debug::ITimeTravel* recorder, const char* threadUid,
                        Debug::Cursor** cursor);

// A task over one row kind: it owns the row and the row's data buffer.
template <typename Row>
class RowTask : public ITask {
 public:
  ~RowTask() override {
    if (row_.data != nullptr) row_.data->Release();
  }
  uint64_t Time() const override { return row_.timestamp; }
  Util::IBuffer* Data() override { return row_.data; }
  Row& GetRow() { return row_; }

 protected:
  Row row_;
};

// A recorded filter request: handed to the hub as the driver would, with its recorded flags.
class FilterTask final : public RowTask<Debug::ITimeTravel::FilterRow> {
 public:
  bool Replayable() const override;
  uint32_t Run(IOperationManager* hub, IObjectManager* manager) override;
  uint32_t Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) override;
};

// A recorded notification.
class NotificationTask final : public RowTask<Debug::ITimeTravel::NotificationRow> {
 public:
  bool Replayable() const override;
  uint32_t Run(IOperationManager* hub, IObjectManager* manager) override;
  uint32_t Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) override;
};

// A process's recorded rule layers, put back into the running process of the same puid.
class RuleTask final : public RowTask<Debug::ITimeTravel::RuleRow> {
 public:
  uint32_t Run(IOperationManager* hub, IObjectManager* manager) override;
  uint32_t Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) override;
};

// A recorded policy, loaded again layer by layer and applied.
class PolicyTask final : public RowTask<Debug::ITimeTravel::PolicyRow> {
 public:
  uint32_t Run(IOperationManager* hub, IObjectManager* manager) override;
  uint32_t Next(Debug::ITimeTravel* recorder, Debug::Cursor* cursor) override;
};

}  // namespace Z::QB::Simulator
