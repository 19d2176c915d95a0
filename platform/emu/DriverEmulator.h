#pragma once
// The emulated minifilter "sxflt": what the kit's Filter Manager calls (platform/FilterManager.h)
// talk to on this machine. Tests and the demo host drive its scripted side through this header:
// they send operation records on its ports and get the kit's answers back, configure what its
// control port answers, inject disconnects and unloads, and read what it was told.
//
//   using Platform::Emu::DriverEmulator;
//   using Platform::Emu::DriverPort;
//   DriverEmulator& driver = DriverEmulator::Instance();
//   driver.Reset();                                   // unloaded, default answers, empty logs
//   ... start the kit's port client (it loads the driver and connects) ...
//   TestSupport::BuiltRecord start = TestSupport::RecordBuilder::ProcessStart().Kind(4).Build();
//   DriverEmulator::Answer answer = driver.Send(start.bytes);   // kind 4: "\SXScanProcessPort"
//   ASSERT_EQ(answer.outcome, DriverEmulator::Outcome::Answered);
//   EXPECT_EQ(answer.verdicts[0].result, 2u);           // the kit denied it
//   EXPECT_EQ(driver.Option(8393), 1u);                 // the scan services were enabled
//   driver.Disconnect(DriverPort::File);                // the driver drops the kit's file port
//   EXPECT_TRUE(driver.Violations().empty());           // nothing the driver would refuse
//
// Messages: Send delivers one record into a read the kit keeps pending on the port (waiting a
// bound for one), with a fresh message id, and for kinds that take an answer waits for it (the
// message's own time-out). The port follows the record's kind (u32 at record byte 12): 1 file,
// 2 registry, 3 image, 4 process, 5 low-priority file, 7-16 the asynchronous port; a message
// may name its port instead. Answers are checked as the driver checks them; whatever it would
// refuse goes to Violations(), which every test should find empty at its end.
//
// Control requests are answered on the caller's thread, so a callback may make them while the
// driver waits for that callback's answer. Every request, with its payload, goes to Commands().
//
// Of its own accord, as the real driver, it reports the emulated volumes to a kit that takes
// file-system notifications (Notifications(); platform/emu/VolumeReports.h), answers commands
// 159 and 161 for the files of AddScanFile and the file-information control for the files of
// the volumes it filters from the files' bytes, and starts each load from the image in "sxpr".
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Handle.h"

namespace Platform::Emu {

class FilterDriver;
struct DriverOperation;
struct OperationReport;

enum class DriverPort : uint32_t { Control, File, FileLow, Registry, Image, Process, Async };
inline constexpr uint32_t kDriverPortCount = 7;

class DriverEmulator {
 public:
  enum class Outcome {
    Answered,      // the kit answered (the answer may still have violated the protocol)
    Delivered,     // the message takes no answer and was delivered
    TimedOut,      // no answer within the message's time-out; a later one counts as late
    NoReader,      // the kit kept no read pending on the port within the bound
    Disconnected,  // the port went away before the answer: the kit closed it or it was dropped
    TooLarge,      // the message does not fit the kit's pending read
    NotLoaded,     // the driver is not loaded
  };

  // One 48-byte verdict item of an answer.
  struct Verdict {
    uint64_t action = 0;
    uint32_t result = 0;
    uint32_t resultType = 0;
    uint32_t mode = 0;
    uint64_t condition = 0;
  };

  struct Answer {
    Outcome outcome = Outcome::NotLoaded;
    uint64_t messageId = 0;
    uint64_t result = 0;        // the answer's result word (the filter flags of a verdict)
    std::vector<uint8_t> data;  // what followed the 40-byte answer head
    std::vector<Verdict> verdicts;  // data read as verdict items (when it is a whole number of them)
    uint32_t size = 0;          // the whole answer as the kit sent it
  };

  struct Message {
    std::vector<uint8_t> record;     // the bytes after the 16-byte message header
    std::optional<DriverPort> port;  // default: by the record's kind
    uint32_t replyTimeoutMs = 10000;
    uint32_t readWaitMs = 5000;
    uint64_t tag = 0;                // handed back with a queued message's answer
  };

  struct Command {
    uint32_t command = 0;          // the header's command (an option number for option requests)
    std::vector<uint8_t> payload;  // the bytes after the 16-byte header
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    int32_t result = 0;            // the HRESULT the driver answered
  };

  struct BackgroundNotice {
    uint8_t entering = 0;
    uint64_t thread = 0;  // the pseudo-handle the worker sent
  };

  struct ProcessBlock {
    uint32_t pid = 0;
    uint64_t startTime = 0;
    uint32_t key = 0;
    std::vector<uint8_t> block;
  };

  // One notification the driver sent of its own accord, as the record went out.
  struct Notification {
    std::string name;            // "Z.QB.Volume", "Z.QB.Journal", "Z.QB.ShortName"
    std::vector<uint8_t> record;
    Outcome outcome = Outcome::NotLoaded;
  };

  static DriverEmulator& Instance();

  // Unloads (every connection dropped), forgets every setting, block, image, scan object, log
  // entry, queued notification and violation; option 152 gets a new driver start time at the
  // next load.
  void Reset();

  // Makes the emulator the kit's filter driver until as many Deselect calls: on Windows the
  // Filter Manager calls and the calls on the emulator's handles then go to it instead of the
  // system (platform/FilterRoute.h); on Linux it is the only driver there is.
  void Select();
  void Deselect();

  // ---- load state and injected failures ----
  // As if the service were already running: FilterLoad then answers 0x80070420.
  void Load();
  // The driver goes away at once: every port is dropped (pending reads fail with 6, messages
  // waiting for an answer end Disconnected), connects fail until the next FilterLoad.
  void Unload();
  bool Loaded() const;
  // The next `count` FilterLoad calls fail with the HRESULT.
  void FailLoad(int32_t hresult, uint64_t count = 1);
  // The next `count` connects to the port fail with the HRESULT.
  void FailConnect(DriverPort port, int32_t hresult, uint64_t count = 1);
  // The driver drops the kit's connections to the port (they stay broken; new ones may come).
  void Disconnect(DriverPort port);
  void DisconnectAll();

  // ---- the scripted side ----
  Answer Send(const Message& message);
  Answer Send(std::vector<uint8_t> record) {
    Message message;
    message.record = std::move(record);
    return Send(message);
  }
  // Builds the operation's record as the driver does, with the conditions it meets, sends it
  // and reads the answer back (platform/emu/DriverOperation.h).
  OperationReport Report(const DriverOperation& operation);
  // Queues a message for the emulator's own sender threads (`senders` of them, started on the
  // first Queue) and returns at once; TakeAnswers collects the answers in the order they came.
  void Queue(Message message, uint32_t senders = 1);
  // Waits until `count` answers are collected or the time-out passes, then takes them all.
  std::vector<std::pair<uint64_t, Answer>> TakeAnswers(size_t count, uint32_t timeoutMs = 30000);
  // Reads the kit keeps pending on the port, over all its connections.
  size_t PendingReads(DriverPort port) const;
  // Waits until the port has at least `count` pending reads; false after the time-out.
  bool WaitForReads(DriverPort port, size_t count, uint32_t timeoutMs = 5000) const;
  size_t Connections(DriverPort port) const;
  // Answers that came after their message had timed out.
  uint64_t LateAnswers() const;

  // ---- what the control port answers ----
  void SetVersion(uint32_t major, uint32_t minor);  // default 1.167
  // The value option reads give (writes set it too). Unknown options read 0.
  void SetOption(uint32_t number, uint64_t value);
  uint64_t Option(uint32_t number) const;
  // The request answers with these bytes after the answer header (replacing the built-in
  // answer), or fails with the HRESULT, the next `count` times.
  void SetAnswer(uint32_t command, std::vector<uint8_t> payload, uint64_t count = UINT64_MAX);
  void FailCommand(uint32_t command, int32_t hresult, uint64_t count = 1);
  // Runs on the requester's thread as a request with that command arrives, before the driver
  // answers it (null removes it): lets a test act while the kit's request is in progress.
  void SetCommandHook(uint32_t command, std::function<void()> hook);
  // A scan object the driver knows by its 16-byte id: command 4 answers its name, command 8194
  // a new handle (a read-only section over the file at `path`, a Windows path, when one is
  // given).
  void AddScanObject(const uint8_t (&id)[16], std::u16string name, std::u16string path = {});
  // A file the driver knows by the scan id of an operation: commands 158 (a handle) and 162 (a
  // section of the file and the size of its data).
  void AddScanFile(int64_t scanId, std::u16string path);
  // Records handed out by the operation lists 150, 151, 164 and 165 (each list's queue empties
  // when it is read whole).
  void QueueListRecord(uint32_t command, std::vector<uint8_t> record);
  // Each load starts from the image the kit stored in "sxpr" (AES-128-CBC, zero IV, PKCS#7), as
  // the real driver does across restarts, under the key the kit enciphers it with (its setting,
  // else the default); a key given here takes the setting's place until Reset.
  void SetImageKey(const std::array<uint8_t, 16>& key);

  // ---- what the driver was told ----
  std::vector<Command> Commands() const;
  // The option writes in order, as {number, value}.
  std::vector<std::pair<uint32_t, uint64_t>> OptionWrites() const;
  std::vector<BackgroundNotice> BackgroundNotices() const;
  std::vector<ProcessBlock> Blocks() const;
  std::optional<std::vector<uint8_t>> PersistentImage() const;
  std::optional<std::vector<uint8_t>> SentData() const;
  // File handles the kit sent with command 14, with the value beside each.
  std::vector<std::pair<uint64_t, uint32_t>> SentFileHandles() const;
  // Handles the driver issued (158, 162, 8194) that are still open.
  size_t OpenIssuedHandles() const;
  // Those handles themselves, for a test that stands in for the kit part that closes them.
  std::vector<HANDLE> IssuedHandles() const;
  std::vector<std::string> Violations() const;
  // The notifications the driver sent of its own accord (volumes arriving and going, journals
  // made anew, files created with short names; see platform/emu/VolumeReports.h), oldest first.
  // They flow while the kit's asynchronous service is on and it has switched file-system
  // notifications on (options 8394 and 90).
  std::vector<Notification> Notifications() const;
  // Waits until every notification the driver queued has been delivered; false after the
  // time-out.
  bool WaitForNotifications(uint32_t timeoutMs = 10000) const;
  void ClearLogs();

 private:
  DriverEmulator();
  struct Senders;
  FilterDriver& driver_;
  std::shared_ptr<Senders> senders_;
};

// The port's name as the kit connects to it ("\SXScanFilePort", ...).
std::u16string_view DriverPortName(DriverPort port);

}  // namespace Platform::Emu
