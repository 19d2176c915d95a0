#pragma once
// An operation reported to the emulated driver, which then does what the real driver does with
// it: it builds the operation record itself, lists every condition the operation meets (from
// the acting process's last accepted policy block and from the persistent rules image), fills
// in their actions, mode, type, verdict, id and name and the notification names, adds their
// "trigger_log_event" bits to the record's, adds one open verdict item for each action the
// operation asks about, sends it (a pre-operation on its
// family's scan port, which waits for the kit's answer; a post-operation on the asynchronous
// port) and hands back what came of it.
//
//   using namespace Platform::Emu;
//   DriverEmulator& driver = DriverEmulator::Instance();
//   ProcessStartFacts facts;
//   facts.pid = 1000;
//   facts.dosPath = u"C:\\Tools\\tool.exe";
//   OperationReport start = driver.Report(DriverOperation::ProcessStart(facts));
//   DriverOperation write;                       // a file write of process 1000
//   write.operationClass = 1;
//   write.operation = 2;
//   write.pid = 1000;
//   write.actions = 2;
//   write.Value(0, OperationValue::WString(u"C:\\Users\\a\\doc.txt"));
//   OperationReport report = driver.Report(write);
//   if (report.Denied()) ... report.Decider()->condition ...   // which item, which condition
//
// A process start the kit lets through makes the driver keep its record for the persistent
// rules' process matches; a process stop forgets the process's block and record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/emu/DriverEmulator.h"

namespace Platform::Emu {

// One typed value of an operation: a record value code (1-28) and a scalar, or the elements
// of a string or array.
struct OperationValue {
  uint8_t type = 0;  // 0: not set
  uint64_t bits = 0;
  std::vector<uint8_t> elements;  // without a terminator
  uint32_t count = 0;

  static OperationValue Scalar(uint8_t type, uint64_t bits) { return OperationValue{type, bits, {}, 0}; }
  static OperationValue Bool(bool v) { return Scalar(1, v ? 1 : 0); }
  static OperationValue Int32(int32_t v) { return Scalar(6, static_cast<uint32_t>(v)); }
  static OperationValue UInt32(uint32_t v) { return Scalar(7, v); }
  static OperationValue Int64(int64_t v) { return Scalar(8, static_cast<uint64_t>(v)); }
  static OperationValue UInt64(uint64_t v) { return Scalar(9, v); }
  static OperationValue String(std::string_view text);
  static OperationValue WString(std::u16string_view text);
  static OperationValue Bytes(const std::vector<uint8_t>& bytes);
};

// The facts of a process start at the indexes its readers use.
struct ProcessStartFacts {
  uint32_t creatorPid = 4;  // the acting process
  uint32_t pid = 1000;      // value 1
  uint32_t flags = 0;       // 2
  int64_t fileId = 0;       // 6
  int64_t usn = 0;          // 7
  int64_t fileSize = 0;     // 8
  uint32_t deviceType = 7;  // 9
  uint32_t fileSystem = 2;  // 10: NTFS
  uint32_t serial = 0;      // 11
  std::u16string ntPath;    // 12 (left out when empty)
  std::u16string dosPath;   // 13
  std::vector<uint8_t> sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // 14: S-1-5-18
  std::u16string commandLine;  // 15
  std::u16string volumeGuid;   // 16: "\??\Volume{...}" (left out when empty)
  int64_t startTime = 0;       // 17: FILETIME units; 0 takes the pid's own
  std::vector<uint8_t> puid;   // 18: 16 bytes; empty takes one made of the pid
  int64_t scanId = 0;          // 32
  std::u16string creatorPath;  // the acting process's path
  std::vector<uint8_t> creatorPuid;
};

struct DriverOperation {
  uint64_t operationClass = 0;  // 1 file system, 2 process, 4 registry, 8 image, ...
  uint64_t operation = 0;
  bool post = false;  // a notification after the fact: no verdict is asked
  uint32_t pid = 0;   // the acting process
  uint32_t thread = 0;
  uint64_t actions = 0;  // what the operation does; a pre-operation asks about each bit
  std::vector<OperationValue> values;
  std::u16string processPath;
  std::vector<uint8_t> processUid;
  uint32_t trigger = 0;  // bit 0 asks for a log entry, bit 1 for an event
  uint64_t operationUid = 0;
  uint64_t flags = 0;
  bool lowPriority = false;  // a file operation on the low-priority file port
  bool logOnly = false;      // a log operation: the asynchronous port, no answer
  uint32_t replyTimeoutMs = 10000;

  // Sets the value at an index, "not set" values filling the gap before it.
  DriverOperation& Value(size_t index, OperationValue value);

  static DriverOperation ProcessStart(const ProcessStartFacts& facts);
  static DriverOperation ProcessStop(uint32_t pid, std::vector<uint8_t> puid = {});
};

// A condition as the driver listed it in the record.
struct ListedCondition {
  uint64_t id = 0;
  uint32_t type = 0;
  uint32_t mode = 0;
  uint32_t verdict = 0;
  uint64_t actions = 0;
  std::string name;
};

struct OperationReport {
  DriverEmulator::Answer answer;  // the outcome and, for a pre-operation, the verdict items
  std::vector<ListedCondition> conditions;
  std::vector<std::string> syncNotifications;
  std::vector<std::string> asyncNotifications;

  bool Answered() const { return answer.outcome == DriverEmulator::Outcome::Answered; }
  // Some item denies in production; a denial in test mode is only reported, and allows.
  bool Denied() const;
  // The item that decided the operation: the first that denies in production, else the first
  // the kit decided, else the first; null without items.
  const DriverEmulator::Verdict* Decider() const;
};

}  // namespace Platform::Emu
