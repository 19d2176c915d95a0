/*
 * Plays both ends of the traffic between the emulated driver and its kit: messages go out through
 * the driver's Send, while answers and control requests come in through Filter Manager calls. A
 * malformed answer or request is recorded as a violation text, often while the call itself
 * succeeds, so the tests read these texts and clear them between steps. A message needs a read
 * posted beforehand, and one that expects an answer blocks its sender, so such exchanges send from
 * a second thread. The fixtures build on each other, from the driver alone to the open control
 * port, then to files on disk or an image in the registry. Messages are packed by byte offset, so
 * the numbers in the helpers are the layout under test.
 */
#include "platform/emu/DriverEmulator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cx/CRC32.h"
#include "hub/NanoAes.h"
#include "hub/PersistentRules.h"
#include "platform/FilterManager.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/Registry.h"
#include "platform/Synchronization.h"
#include "tests/support/DriverPolicies.h"
#include "tests/support/DriverScope.h"
#include "tests/support/PEBuilder.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/TempFolder.h"
#if !defined(_WIN32)
#  include "platform/emu/Volumes.h"
#endif

namespace {

using namespace Platform;
using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverPort;
using Outcome = Platform::Emu::DriverEmulator::Outcome;

// Copies the bytes because the offsets need not suit the type's alignment. The vector is not
// grown: at plus the size of T must already lie inside it.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// T cannot be deduced and must be named by the caller, which also fixes how many bytes are read.
// Nothing checks that they exist.
template <typename T>
T Get(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Looks for a part of a text, so tests pin the telling words and not the full wording. An empty
// list mentions nothing.
bool Mentions(const std::vector<std::string>& violations, const std::string& phrase) {
  for (const auto& v : violations) {
    if (v.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// A kit stand-in that talks to the driver through the bare Filter Manager calls, so that it can
// answer wrongly on purpose.
class BareKit {
 public:
  // Both results of FilterLoad are fine here, since a test may have loaded the driver before it
  // makes its kit.
  explicit BareKit(DriverPort port) {
    const HRESULT loaded = FilterLoad(u"sxflt");
    EXPECT_TRUE(loaded == 0 || loaded == kHResultServiceAlreadyRunning);
    EXPECT_EQ(FilterConnectCommunicationPort(std::u16string(Emu::DriverPortName(port)).c_str(), 0, nullptr, 0,
                                             nullptr, &port_),
              0);
    // The event that Arrived waits on. It is manual-reset, so its signal stays after a wait has
    // seen it.
    overlapped_.hEvent = CreateEventW(nullptr, true, false, nullptr);
  }
  ~BareKit() {
    // The port is closed first, as a read still pending on it refers to the event.
    CloseHandle(port_);
    CloseHandle(overlapped_.hEvent);
  }
  // One read at a time: each uses the same buffer and OVERLAPPED, so Arrived must have returned
  // before the next Post.
  void Post() { EXPECT_EQ(FilterGetMessage(port_, Header(), sizeof area_, &overlapped_), kHResultIoPending); }
  // Waits for the posted read and answers the message's id.
  uint64_t Arrived() {
    uint32_t bytes = 0;
    // Waits without a limit, so a message must be on its way or already delivered, or the test
    // hangs.
    EXPECT_TRUE(GetOverlappedResult(port_, &overlapped_, &bytes, true));
    return Header()->MessageId;
  }
  // Hands the result back unchecked, because several tests expect the reply to be refused. The
  // cast is there because the call takes a pointer to non-const.
  HRESULT Reply(const std::vector<uint8_t>& answer) {
    return FilterReplyMessage(port_, reinterpret_cast<FILTER_REPLY_HEADER*>(const_cast<uint8_t*>(answer.data())),
                              static_cast<uint32_t>(answer.size()));
  }
  HANDLE Port() const { return port_; }

 private:
  FILTER_MESSAGE_HEADER* Header() { return reinterpret_cast<FILTER_MESSAGE_HEADER*>(area_); }
  HANDLE port_ = nullptr;
  OVERLAPPED overlapped_{};
  // Aligned for the 64-bit message id in the header that is read in place. The size is also the
  // limit on a message: a record of 9000 bytes does not fit.
  alignas(8) uint8_t area_[8192] = {};
};

// The answer the port client sends: head, then the data.
std::vector<uint8_t> Answer(uint64_t id, uint64_t result, const std::vector<uint8_t>& data) {
  // The first 16 bytes are the Filter Manager's reply header, with the status left at 0 and the
  // message id at 8. The kit's own 24 bytes follow, and the data starts at 40. The size field
  // counts from byte 16, so 48 bytes of data give 72.
  std::vector<uint8_t> answer(40 + data.size(), 0);
  Put<uint64_t>(answer, 8, id);
  Put<uint32_t>(answer, 16, 208);
  Put<uint32_t>(answer, 20, 1);
  Put<uint32_t>(answer, 24, static_cast<uint32_t>(data.size() + 24));
  Put<uint64_t>(answer, 32, result);
  if (!data.empty()) std::memcpy(answer.data() + 40, data.data(), data.size());
  return answer;
}

class DriverEmulatorTest : public ::testing::Test {
 protected:
  TestSupport::DriverScope scope;
  DriverEmulator& driver = scope.Driver();

  // Sends the record while `answer` makes the kit's answer from the message id.
  DriverEmulator::Answer Exchange(BareKit& kit, std::vector<uint8_t> record,
                                  const std::function<std::vector<uint8_t>(uint64_t)>& answer) {
    // The read is posted before the send, so the message finds it waiting.
    kit.Post();
    // Send returns once the answer is in, and this thread is the one that answers, so it has to
    // run elsewhere. The references it captures stay valid because the result is collected before
    // the function returns.
    auto sent = std::async(std::launch::async, [&] { return driver.Send(std::move(record)); });
    const uint64_t id = kit.Arrived();
    // A reply with a flaw in it is taken with 0 as well; the flaw shows among the violations.
    EXPECT_EQ(kit.Reply(answer(id)), 0);
    return sent.get();
  }
  std::vector<std::string> TakeViolations() {
    // Copied before ClearLogs empties them. ClearLogs drops the command log too, so commands
    // counted later are those sent since this call.
    auto violations = driver.Violations();
    driver.ClearLogs();
    return violations;
  }
};

// What the driver refuses in an answer to a filter message, one fault at a time.
TEST_F(DriverEmulatorTest, ChecksEveryAnswerToAFilterMessage) {
  BareKit kit(DriverPort::File);
  const TestSupport::BuiltRecord record = TestSupport::RecordBuilder().Kind(1).Actions(1).VerdictPerAction().Unread(0xAB).Build();
  // One action gives one item of 48 bytes, starting 8 bytes into the verdict area. The answer must
  // bring these bytes back.
  const uint64_t items = record.at.verdicts + 8;
  const std::vector<uint8_t> sentItems(record.bytes.begin() + items, record.bytes.begin() + items + 48);
  // Each damage is meant to trip a single check. The item count case, for one, adds a second 48
  // bytes and raises the size field to 96 + 24 = 120, so that the size agrees and just the number
  // of items is wrong.
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* phrase;  // null: a sound answer
  } cases[] = {
      {"sound, with the items", [](std::vector<uint8_t>&) {}, nullptr},
      {"sound, without data", [](std::vector<uint8_t>& a) { a.resize(40), Put<uint32_t>(a, 24, 24); }, nullptr},
      {"status", [](std::vector<uint8_t>& a) { Put<uint32_t>(a, 0, 1); }, "non-zero status"},
      {"tag", [](std::vector<uint8_t>& a) { Put<uint32_t>(a, 16, 209); }, "tag or version"},
      {"size field", [](std::vector<uint8_t>& a) { Put<uint32_t>(a, 24, 48); }, "size field"},
      {"reserved", [](std::vector<uint8_t>& a) { Put<uint32_t>(a, 28, 1); }, "reserved"},
      {"item count", [](std::vector<uint8_t>& a) { a.resize(a.size() + 48), Put<uint32_t>(a, 24, 96 + 24); }, "bytes of items"},
      {"an unread byte", [](std::vector<uint8_t>& a) { a[40 + 3] ^= 1; }, "not the kit's"},
      {"the action", [](std::vector<uint8_t>& a) { a[40 + 16] ^= 1; }, "not the kit's"},
      {"bytes 36-39", [](std::vector<uint8_t>& a) { a[40 + 37] ^= 1; }, "not the kit's"},
      {"short", [](std::vector<uint8_t>& a) { a.resize(30); }, "fewer than its 40-byte head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DriverEmulator::Answer answer = Exchange(kit, record.bytes, [&](uint64_t id) {
      // Begins from the items as sent, since the driver compares the bytes that are not the kit's
      // to change. The verdict at 24 may differ; the unread byte at 3 may not.
      std::vector<uint8_t> data = sentItems;
      Put<uint32_t>(data, 24, 2);  // the kit's verdict: deny
      std::vector<uint8_t> bytes = Answer(id, 3, data);
      c.damage(bytes);
      return bytes;
    });
    // A faulty answer still ends the wait, so the outcome does not tell it from a sound one.
    EXPECT_EQ(answer.outcome, Outcome::Answered);
    const auto violations = TakeViolations();
    if (c.phrase == nullptr) {
      // The message after << is evaluated when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(violations.empty()) << violations.front();
    } else {
      EXPECT_TRUE(Mentions(violations, c.phrase)) << (violations.empty() ? "none" : violations.front());
    }
  }
}

// One answer per message, of its kind: a second answer, an answer to a message that takes none,
// or to one never sent are violations; an answer after the time-out only counts as late.
TEST_F(DriverEmulatorTest, EveryMessageTakesOneAnswerOfItsKind) {
  BareKit kit(DriverPort::Async);
  // Kind 9 waits for an answer, which must be empty with result 0; kind 15 below waits for none.
  const std::vector<uint8_t> notification = TestSupport::RecordBuilder().Kind(9).Build().bytes;
  uint64_t answered = 0;
  // Keeps the id so that the very same answer can be sent again below.
  Exchange(kit, notification, [&](uint64_t id) { return Answer(answered = id, 0, {}); });
  EXPECT_TRUE(TakeViolations().empty());
  EXPECT_EQ(kit.Reply(Answer(answered, 0, {})), kHResultNoWaiterForReply);
  EXPECT_TRUE(Mentions(TakeViolations(), "answered twice"));

  const DriverEmulator::Answer wrong = Exchange(kit, notification, [](uint64_t id) { return Answer(id, 5, {}); });
  EXPECT_EQ(wrong.outcome, Outcome::Answered);
  EXPECT_TRUE(Mentions(TakeViolations(), "not the empty answer"));

  kit.Post();
  // No second thread is needed: Send comes back with Delivered as soon as the read has taken the
  // message.
  EXPECT_EQ(driver.Send(TestSupport::RecordBuilder().Kind(15).Build().bytes).outcome, Outcome::Delivered);
  EXPECT_EQ(kit.Reply(Answer(kit.Arrived(), 0, {})), kHResultNoWaiterForReply);
  EXPECT_TRUE(Mentions(TakeViolations(), "takes no answer"));

  EXPECT_EQ(kit.Reply(Answer(0x7777777, 0, {})), kHResultNoWaiterForReply);
  EXPECT_TRUE(Mentions(TakeViolations(), "never sent"));

  kit.Post();
  DriverEmulator::Message slow;
  slow.record = notification;
  // Nobody replies while Send waits, so it gives up after 20 ms. The read was completed by the
  // delivery, so Arrived then returns at once with the id for the late answer.
  slow.replyTimeoutMs = 20;
  EXPECT_EQ(driver.Send(slow).outcome, Outcome::TimedOut);
  EXPECT_EQ(kit.Reply(Answer(kit.Arrived(), 0, {})), kHResultNoWaiterForReply);
  EXPECT_TRUE(TakeViolations().empty());
  EXPECT_EQ(driver.LateAnswers(), 1u);
}

TEST_F(DriverEmulatorTest, DeliveryNeedsAReadThatHoldsTheMessage) {
  BareKit kit(DriverPort::File);
  DriverEmulator::Message message;
  message.record = TestSupport::RecordBuilder().Kind(1).Build().bytes;
  // With no read posted and no time to wait for one, the send ends at once.
  message.readWaitMs = 0;
  EXPECT_EQ(driver.Send(message).outcome, Outcome::NoReader);
  kit.Post();
  // Larger than the 8192-byte buffer of the posted read. The refusal must not use that read up,
  // which the count of pending reads shows.
  message.record.resize(9000);
  EXPECT_EQ(driver.Send(message).outcome, Outcome::TooLarge);
  EXPECT_EQ(driver.PendingReads(DriverPort::File), 1u) << "the read stays for the next message";
  driver.Unload();
  EXPECT_EQ(driver.Send(message).outcome, Outcome::NotLoaded);
}

// An unload drops every port: reads fail with 6, a message waiting for its answer ends
// Disconnected, connects fail until the driver is loaded again.
TEST_F(DriverEmulatorTest, UnloadDropsEveryPort) {
  BareKit kit(DriverPort::Process);
  HANDLE control = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\SXScanControlPort", 0, nullptr, 0, nullptr, &control), 0);
  kit.Post();
  auto sent = std::async(std::launch::async, [&] { return driver.Send(TestSupport::RecordBuilder().Kind(4).Build().bytes); });
  // Makes sure the message is delivered and waiting for its answer before the unload. Without this
  // the unload could come first and the send would end with another outcome.
  kit.Arrived();
  driver.Unload();
  EXPECT_EQ(sent.get().outcome, Outcome::Disconnected);
  // The arguments are checked before the port: a null buffer is an invalid argument even on a
  // dropped port, while the sound call below gets the invalid handle.
  EXPECT_EQ(FilterGetMessage(kit.Port(), nullptr, 0, nullptr), kHResultInvalidArgument);
  uint8_t area[64];
  OVERLAPPED overlapped{};
  EXPECT_EQ(FilterGetMessage(kit.Port(), reinterpret_cast<FILTER_MESSAGE_HEADER*>(area), sizeof area, &overlapped),
            HResultFromWin32(kErrorInvalidHandle));
  // A sound request of 16 bytes, so that the dropped port is what makes the call fail.
  const uint32_t request[4] = {208, 1, 16, 1};
  uint8_t reply[24];
  uint32_t returned = 0;
  EXPECT_EQ(FilterSendMessage(control, request, sizeof request, reply, sizeof reply, &returned),
            HResultFromWin32(kErrorInvalidHandle));
  HANDLE again = nullptr;
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\SXScanFilePort", 0, nullptr, 0, nullptr, &again),
            HResultFromWin32(kErrorFileNotFound));
  EXPECT_EQ(FilterLoad(u"sxflt"), 0);
  EXPECT_EQ(FilterLoad(u"sxflt"), kHResultServiceAlreadyRunning);
  EXPECT_EQ(FilterLoad(u"other"), HResultFromWin32(kErrorFileNotFound));
  // A load opens the ports for new connections; the handles from before the unload are not used
  // again.
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\SXScanFilePort", 0, nullptr, 0, nullptr, &again), 0);
  HANDLE none = nullptr;
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\NoSuchPort", 0, nullptr, 0, nullptr, &none),
            HResultFromWin32(kErrorFileNotFound));
  CloseHandle(again);
  CloseHandle(control);
}

class ControlPortTest : public DriverEmulatorTest {
 protected:
  void SetUp() override {
    // Expects a fresh load and not the already-running answer, so the driver must be unloaded when
    // a test begins.
    ASSERT_EQ(FilterLoad(u"sxflt"), 0);
    ASSERT_EQ(FilterConnectCommunicationPort(u"\\SXScanControlPort", 0, nullptr, 0, nullptr, &control), 0);
  }
  void TearDown() override { CloseHandle(control); }

  // Sends the command with the payload; the answer after its header.
  HRESULT Request(uint32_t command, const std::vector<uint8_t>& payload, std::vector<uint8_t>* answer,
                  uint32_t answerSize) {
    // The header is tag, version, total size and command, 4 bytes apiece. The size includes the
    // header: a payload of 24 bytes gives 40.
    std::vector<uint8_t> request(16 + payload.size());
    Put<uint32_t>(request, 0, 208);
    Put<uint32_t>(request, 4, 1);
    Put<uint32_t>(request, 8, static_cast<uint32_t>(request.size()));
    Put<uint32_t>(request, 12, command);
    if (!payload.empty()) std::memcpy(request.data() + 16, payload.data(), payload.size());
    std::vector<uint8_t> reply(16 + answerSize);
    uint32_t returned = 0;
    const HRESULT result = FilterSendMessage(control, request.data(), static_cast<uint32_t>(request.size()),
                                             reply.data(), static_cast<uint32_t>(reply.size()), &returned);
    // Cuts the 16-byte header off. The minimum covers a reply shorter than that: with 0 bytes
    // returned both ends meet and the answer is empty, and with 24 it is the last 8.
    if (answer != nullptr) answer->assign(reply.begin() + std::min<uint32_t>(returned, 16), reply.begin() + returned);
    return result;
  }

  HANDLE control = nullptr;
};

TEST_F(ControlPortTest, RequestHeadersAreChecked) {
  // One fault per row. In the last row the words are sound, but 12 of their 16 bytes are sent.
  const struct {
    const char* what;
    uint32_t words[4];
    uint32_t size;
    const char* phrase;
  } cases[] = {
      {"tag", {207, 1, 16, 1}, 16, "tag or version"},
      {"version", {208, 2, 16, 1}, 16, "tag or version"},
      {"size", {208, 1, 20, 1}, 16, "says 20 bytes"},
      {"local number", {208, 1, 16, 24577}, 16, "library-local"},
      {"no header", {208, 1, 16, 1}, 12, "has no header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t reply[32];
    uint32_t returned = 0;
    // The result is left aside, as the recorded violation is what is being tested.
    FilterSendMessage(control, c.words, c.size, reply, sizeof reply, &returned);
    EXPECT_TRUE(Mentions(TakeViolations(), c.phrase));
  }
  std::vector<uint8_t> version;
  // A sound request after the faulty ones shows that the port still works and that nothing was
  // left in the violations.
  EXPECT_EQ(Request(1, {}, &version, 8), 0);
  EXPECT_EQ(Get<uint32_t>(version.data()), 167u);
  EXPECT_EQ(Get<uint32_t>(version.data() + 4), 1u);
  EXPECT_NE(driver.Option(152), 0u) << "the driver's start time";
  EXPECT_TRUE(TakeViolations().empty());
}

// A policy block of format 3 with one pre-operation condition of `recordSize` bytes.
std::vector<uint8_t> Block(uint32_t recordSize) {
  // The sizes nest, each including all that lies inside it: 24 for the set, 48 for the class, 48
  // for the operation, then the record. A record of 120 bytes gives 240, and the whole block is 40
  // + 240 + 24 = 304.
  const uint32_t preSize = 24 + 48 + 48 + recordSize;
  std::vector<uint8_t> block(40 + preSize + 24, 0);
  Put<uint32_t>(block, 0, 3);
  Put<uint32_t>(block, 4, static_cast<uint32_t>(block.size()));
  Put<uint32_t>(block, 24, preSize);
  Put<uint32_t>(block, 28, 24);
  Put<uint32_t>(block, 32, 1);
  Put<uint32_t>(block, 40, preSize);  // pre set: one class
  Put<uint32_t>(block, 44, 1);
  Put<uint32_t>(block, 48, 1);
  Put<uint32_t>(block, 64, 48 + 48 + recordSize);  // class: one operation
  Put<uint64_t>(block, 72, 2);
  Put<uint32_t>(block, 80, 1);
  Put<uint32_t>(block, 84, 1);
  Put<uint32_t>(block, 112, 48 + recordSize);  // operation: one condition
  Put<uint64_t>(block, 120, 1);
  Put<uint32_t>(block, 128, 1);
  // The record begins at 40 + 24 + 48 + 48 = 160 and opens with its own size.
  Put<uint32_t>(block, 160, recordSize);  // the record
  // Starts at 4 to leave the size field alone. The bytes count up, so the key covers content that
  // is not all zero.
  for (uint32_t i = 4; i < recordSize; ++i) block[160 + i] = static_cast<uint8_t>(i);
  // For a record of 120 bytes this is offset 280, and its 24 bytes end the block at 304.
  Put<uint32_t>(block, 160 + recordSize, 24);  // post set: empty
  return block;
}

// The key as the writer computes it, with the kit's own CRC-32.
uint32_t KeyOf(const std::vector<uint8_t>& block) {
  // Five header words widened to 64 bits, so 40 bytes are hashed. Their order is not the block's:
  // the word at 32 comes before the one at 28. Changing the width or the order changes the key.
  const uint64_t totals[5] = {Get<uint32_t>(&block[4]), Get<uint32_t>(&block[24]), Get<uint32_t>(&block[32]),
                              Get<uint32_t>(&block[28]), Get<uint32_t>(&block[36])};
  const uint32_t crc = Z::Util::CRC32(totals, sizeof totals, 0);
  // Goes on from the first checksum, over as many bytes as the record says it has. A block with a
  // false record size must therefore not be passed in.
  return Z::Util::CRC32(&block[160], Get<uint32_t>(&block[160]), crc);
}

// The block follows 24 bytes of head. An empty block makes a request by key alone, with size 0 and
// nothing after the head.
std::vector<uint8_t> BlockRequest(uint32_t pid, uint64_t start, uint32_t key, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> payload(24 + block.size(), 0);
  Put<uint32_t>(payload, 0, pid);
  Put<uint64_t>(payload, 8, start);
  Put<uint32_t>(payload, 16, static_cast<uint32_t>(block.size()));
  Put<uint32_t>(payload, 20, key);
  if (!block.empty()) std::memcpy(payload.data() + 24, block.data(), block.size());
  return payload;
}

TEST_F(ControlPortTest, ProcessBlocksAreCheckedAndKeptByKey) {
  const std::vector<uint8_t> block = Block(120);
  const uint32_t key = KeyOf(block);
  EXPECT_EQ(Request(8216, BlockRequest(100, 5, key, block), nullptr, 0), 0);
  EXPECT_TRUE(TakeViolations().empty());
  // One bit of the key is wrong while the block is sound. The request still returns 0, and the
  // violation reports the mismatch.
  EXPECT_EQ(Request(8216, BlockRequest(101, 6, key ^ 1, block), nullptr, 0), 0);
  EXPECT_TRUE(Mentions(TakeViolations(), "content key"));
  std::vector<uint8_t> broken = block;
  // The record now claims 4000 bytes inside a block of 304. The key is not worked out again, since
  // KeyOf would read as far as that size says.
  Put<uint32_t>(broken, 160, 4000);
  EXPECT_EQ(Request(8216, BlockRequest(102, 7, key, broken), nullptr, 0), 0);
  EXPECT_TRUE(Mentions(TakeViolations(), "not laid out soundly"));

  std::vector<uint8_t> missing;
  EXPECT_EQ(Request(8223, BlockRequest(200, 9, key, {}), &missing, 4), 0);
  EXPECT_EQ(Get<uint32_t>(missing.data()), 0u) << "the driver holds a block with that key";
  // No block with this key was sent, so the driver answers 1: it needs the block itself.
  EXPECT_EQ(Request(8223, BlockRequest(201, 9, 0x12345, {}), &missing, 4), 0);
  EXPECT_EQ(Get<uint32_t>(missing.data()), 1u);
  bool found = false;
  // Process, start time and bytes must all agree, because the block first sent for process 100 has
  // the same bytes.
  for (const auto& b : driver.Blocks()) found |= b.pid == 200 && b.startTime == 9 && b.block == block;
  EXPECT_TRUE(found) << "a key-only request hands the held block to the process";
  EXPECT_TRUE(TakeViolations().empty());
}

TEST_F(ControlPortTest, PersistentImagesCarryTheirCrc) {
  const std::vector<uint8_t> image = TestSupport::PersistentImage({});  // no rules
  // The payload is the image's size, its CRC-32 and then the image from byte 8.
  std::vector<uint8_t> payload(8 + image.size());
  Put<uint32_t>(payload, 0, static_cast<uint32_t>(image.size()));
  Put<uint32_t>(payload, 4, Z::Util::CRC32(image.data(), image.size(), 0));
  std::memcpy(payload.data() + 8, image.data(), image.size());
  EXPECT_EQ(Request(8219, payload, nullptr, 0), 0);
  EXPECT_EQ(driver.PersistentImage(), image);
  EXPECT_TRUE(TakeViolations().empty());
  // Changes the checksum and not the image, so the size still agrees.
  payload[4] ^= 1;
  Request(8219, payload, nullptr, 0);
  EXPECT_TRUE(Mentions(TakeViolations(), "CRC-32"));
  // Eight zero bytes are a head with size 0 and no image behind it.
  EXPECT_EQ(Request(8219, std::vector<uint8_t>(8, 0), nullptr, 0), 0);
  EXPECT_FALSE(driver.PersistentImage().has_value()) << "an empty image clears it";
}

TEST_F(ControlPortTest, ListsTellTheSizeTheyNeed) {
  driver.QueueListRecord(150, std::vector<uint8_t>(100, 1));
  driver.QueueListRecord(150, std::vector<uint8_t>(50, 2));
  std::vector<uint8_t> answer;
  // With too little room the call fails, but the answer still tells the size needed and the number
  // of records. Each record has a 4-byte length before it: 8 + (4 + 100) + (4 + 50) = 166.
  EXPECT_EQ(Request(150, {}, &answer, 64), HResultFromWin32(kErrorMoreData));
  EXPECT_EQ(Get<uint32_t>(answer.data()), 8u + 104 + 54);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 4), 2u);
  // Exactly the size asked for is enough, and both records are still there: the failed request
  // took nothing from the list.
  EXPECT_EQ(Request(150, {}, &answer, 166), 0);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 4), 2u);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 8), 100u);
  EXPECT_EQ(answer[12], 1u);
  // The second record's length comes after the 8-byte head and the first record's 104 bytes, at
  // 112.
  EXPECT_EQ(Get<uint32_t>(answer.data() + 112), 50u);
  EXPECT_EQ(Request(150, {}, &answer, 166), 0);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 4), 0u) << "read whole, the list empties";
}

// The file lies on a volume of the emulated namespace, on Windows in the system's own.
TEST_F(ControlPortTest, HandlesForTheKitAreRealAndCounted) {
  TestSupport::TempFolder folder;
  // The length is chosen so that the size in the answer and the last byte of the view, at 2999,
  // can both be checked.
  folder.Write("image.exe", std::string(3000, 'M'));
#if defined(_WIN32)
  driver.AddScanFile(77, TestSupport::Wide(folder / "image.exe"));
#else
  Emu::VolumeConfig volume;
  volume.deviceName = u"\\Device\\HarddiskVolume8";
  volume.driveLetter = u'P';
  volume.hostFolder = folder.Path().string();
  ASSERT_EQ(Emu::Volumes::Instance().Add(volume), 0u);
  driver.AddScanFile(77, u"P:\\image.exe");
#endif
  std::vector<uint8_t> payload(40, 0);
  Put<int64_t>(payload, 0, 77);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Request(162, payload, &answer, 32), 0);
  // Handles travel as 64-bit numbers at byte 8 of the answer, and for a section the file's size is
  // at 24.
  const HANDLE section = reinterpret_cast<HANDLE>(Get<uint64_t>(answer.data() + 8));
  EXPECT_EQ(Get<int64_t>(answer.data() + 24), 3000);
  // A length of 0 maps the section to its end.
  const void* view = MapViewOfFile(section, kFileMapRead, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(static_cast<const char*>(view)[2999], 'M');
  UnmapViewOfFile(view);
  ASSERT_EQ(Request(158, payload, &answer, 32), 0);
  const HANDLE file = reinterpret_cast<HANDLE>(Get<uint64_t>(answer.data() + 8));
  // The section and the file count as one each. Both ways of closing, CloseHandle and NtClose,
  // must bring the number down.
  EXPECT_EQ(driver.OpenIssuedHandles(), 2u);
  EXPECT_TRUE(CloseHandle(section));
  EXPECT_EQ(NtClose(file), kStatusSuccess);
  EXPECT_EQ(driver.OpenIssuedHandles(), 0u);
  // An unknown id does not fail this request; the answer has 0 in the handle's place.
  Put<int64_t>(payload, 0, 78);
  ASSERT_EQ(Request(158, payload, &answer, 32), 0);
  EXPECT_EQ(Get<uint64_t>(answer.data() + 8), 0u) << "no handle for an unknown scan id";
#if !defined(_WIN32)
  // Taken away before the temporary folder behind it is deleted at the end of the test.
  Emu::Volumes::Instance().Remove(u"\\Device\\HarddiskVolume8");
#endif
}

// The file lies in a folder of the system's own on Windows, of the host here (the driver opens
// host paths as the kernel does).
class FileCommandsTest : public ControlPortTest {
 protected:
  // Writes the file and returns the path to register for a scan id. The name hides the free Put
  // inside this class, which is why the payload below is filled with ::Put.
  std::u16string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    folder.Write(name, std::string(bytes.begin(), bytes.end()));
    return TestSupport::Wide(folder / name);
  }
  // Builds the payload that the other Request sends. Declaring it hides the inherited one, so the
  // using declaration below is needed to have both. Bytes 24 to 39 stay zero, as the driver
  // requires.
  static std::vector<uint8_t> Request(int64_t scanId) {
    std::vector<uint8_t> payload(40, 0);
    ::Put<int64_t>(payload, 0, scanId);
    ::Put<uint64_t>(payload, 8, 1234);
    ::Put<uint64_t>(payload, 16, 133000000000000000);
    return payload;
  }
  static std::vector<uint8_t> Digest(const EVP_MD* kind, const std::vector<uint8_t>& bytes) {
    // The digest's own size, 32 bytes for SHA-256 and 16 for MD5, so the results compare with the
    // reply's ranges as they are.
    std::vector<uint8_t> digest(EVP_MD_size(kind));
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr);
    return digest;
  }
  using ControlPortTest::Request;

  TestSupport::TempFolder folder;
};

TEST_F(FileCommandsTest, FingerprintsAndVersionFactsComeFromTheFilesBytes) {
  TestSupport::VersionLayout layout;
  // Two 16-bit numbers in each value: the version is 1.2.3.4.
  layout.fileHigh = 0x00010002;
  layout.fileLow = 0x00030004;
  // A description longer than the reply holds is cut, its NUL kept inside the reply.
  const std::u16string longText(5000, u'd');
  layout.tables = {{u"040904B0", {{u"ProductName", u"Demo"}, {u"CompanyName", u"Quorvant"}, {u"FileDescription", longText}}}};
  const std::vector<uint8_t> image = TestSupport::BuildVersionedPE(layout).bytes;
  driver.AddScanFile(41, Put("app.dll", image));
  // Two bytes of text are no PE image: the file has fingerprints but no version resource, which
  // the refusals below rely on.
  driver.AddScanFile(42, Put("notes.txt", {'h', 'i'}));

  std::vector<uint8_t> answer;
  // In the reply of 76 bytes the flag is at 0, SHA-256 at 8 to 39 and MD5 in the last 16 bytes
  // from 60.
  ASSERT_EQ(Request(159, Request(41), &answer, 76), 0);
  ASSERT_EQ(answer.size(), 76u);
  EXPECT_EQ(answer[0], 1u);
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 8, answer.begin() + 40), Digest(EVP_sha256(), image));
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 60, answer.end()), Digest(EVP_md5(), image));
  ASSERT_EQ(Request(159, Request(42), &answer, 76), 0) << "any file has fingerprints";
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 60, answer.end()), Digest(EVP_md5(), {'h', 'i'}));

  ASSERT_EQ(Request(161, Request(41), &answer, 8192), 0);
  ASSERT_EQ(answer.size(), 8192u);
  EXPECT_EQ(answer[0], 1u);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 8), layout.fileHigh);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 12), layout.fileLow);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 16), layout.productHigh);
  EXPECT_EQ(Get<uint32_t>(answer.data() + 20), layout.productLow);
  // The lengths of the first two strings are in bytes and leave out the NUL: "Demo" is 4 * 2 = 8
  // and "Quorvant" 8 * 2 = 16.
  EXPECT_EQ(Get<uint16_t>(answer.data() + 24), 8u);
  EXPECT_EQ(Get<uint16_t>(answer.data() + 26), 16u);
  // The text starts at byte 32, so a reply of 8192 bytes has room for 8160 / 2 = 4080 characters.
  std::u16string names((answer.size() - 32) / 2, u'\0');
  std::memcpy(names.data(), answer.data() + 32, names.size() * 2);
  // The length is given because the literal contains NULs, at which it would otherwise end: 4 + 1
  // + 8 + 1 = 14.
  EXPECT_EQ(names.substr(0, 14), std::u16string(u"Demo\0Quorvant\0", 14));
  // After those 14 characters come 4065 of the 5000 letters, and the NUL takes the last place,
  // index 4079.
  EXPECT_EQ(names.find_first_not_of(u'd', 14), names.size() - 1) << "the description fills the rest";
  EXPECT_EQ(names.back(), u'\0');
  EXPECT_TRUE(TakeViolations().empty());

  // These refusals are ordinary results that a kit has to handle, so they must leave no violation
  // behind.
  const struct {
    const char* what;
    uint32_t command;
    int64_t scanId;
    HRESULT result;
  } refusals[] = {
      {"no version resource", 161, 42, HResultFromWin32(1813)},
      {"an unknown scan id", 159, 43, HResultFromWin32(kErrorFileNotFound)},
      {"an unknown scan id", 161, 43, HResultFromWin32(kErrorFileNotFound)},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Request(r.command, Request(r.scanId), &answer, r.command == 159 ? 76 : 8192), r.result) << r.what;
  }
  EXPECT_TRUE(TakeViolations().empty());

  std::vector<uint8_t> damaged = Request(41);
  // Byte 30 lies among the 16 that must be zero. The request is still answered, with the fault on
  // record.
  damaged[30] = 1;
  EXPECT_EQ(Request(159, damaged, &answer, 76), 0);
  EXPECT_TRUE(Mentions(TakeViolations(), "16 zero bytes"));

  driver.SetAnswer(159, std::vector<uint8_t>(76, 7), 1);
  ASSERT_EQ(Request(159, Request(41), &answer, 76), 0);
  EXPECT_EQ(answer, std::vector<uint8_t>(76, 7)) << "a scripted answer comes first";
  // The violations were last taken before the scripted request, and that emptied the command log
  // as well, so one entry is left to count.
  size_t logged = 0;
  for (const auto& command : driver.Commands()) logged += command.command == 159 || command.command == 161 ? 1 : 0;
  EXPECT_EQ(logged, 1u) << "every request is in the command log";
}

// The image the kit left in "sxpr", enciphered under its key setting or the default.
class StoredImageTest : public ControlPortTest {
 protected:
  static constexpr const char16_t* kParameters = Z::QB::PersistentRules::kParametersKey;
  static constexpr const char16_t* kSettings = Z::Nano::kAesKeyKey;

  // Both values would outlive the test and be read by the next load of the driver. The results are
  // ignored, since a test need not have written either. The base class closes the port last.
  void TearDown() override {
    RegDeleteKeyValueW(kHKeyLocalMachine, kParameters, Z::QB::PersistentRules::kImageValue);
    RegDeleteKeyValueW(kHKeyLocalMachine, kSettings, Z::Nano::kAesKeyValue);
    ControlPortTest::TearDown();
  }
  // Puts the image in the registry as the driver expects to find it: AES-128 in CBC mode with the
  // usual padding. The driver does not see it until it is loaded again.
  static void Store(const std::array<uint8_t, 16>& key, const std::vector<uint8_t>& image) {
    // Padding adds between 1 and 16 bytes, so 16 more than the image is enough.
    std::vector<uint8_t> sealed(image.size() + 16);
    const uint8_t iv[16] = {};
    int out = 0, last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(context, sealed.data(), &out, image.data(), static_cast<int>(image.size())), 1);
    // Writes the last block behind what the update produced. For 40 bytes the update gives 32 and
    // this call 16, so 48 of the 56 bytes are kept by the resize below.
    ASSERT_EQ(EVP_EncryptFinal_ex(context, sealed.data() + out, &last), 1);
    EVP_CIPHER_CTX_free(context);
    sealed.resize(static_cast<size_t>(out + last));
    ASSERT_EQ(RegSetKeyValueW(kHKeyLocalMachine, kParameters, Z::QB::PersistentRules::kImageValue, kRegBinary, sealed.data(),
                              static_cast<uint32_t>(sealed.size())),
              0u);
  }
  // The driver starts again.
  void Restart() {
    // The stored image is read during a load, and a driver that is already running would not load
    // again, so it must be unloaded first.
    driver.Unload();
    ASSERT_EQ(FilterLoad(u"sxflt"), 0);
  }
};

TEST_F(StoredImageTest, EachLoadStartsFromTheImageUnderTheKitsKey) {
  // The kit's default: what it enciphers with while no setting is there.
  std::array<uint8_t, 16> standard{};
  uint8_t kitKey[Z::Nano::kAesKeySize];
  // Has to run before the key setting is written below, or it would no longer give the default.
  Z::Nano::AesKey(kitKey);
  std::memcpy(standard.data(), kitKey, sizeof kitKey);
  std::array<uint8_t, 16> configured{};
  // Sixteen different bytes, A0 to AF.
  for (size_t i = 0; i < configured.size(); ++i) configured[i] = static_cast<uint8_t>(0xA0 + i);
  const std::vector<uint8_t> image = TestSupport::PersistentImage({});  // no rules

  Store(standard, image);
  Restart();
  EXPECT_EQ(driver.PersistentImage(), image) << "without a setting: the default key";

  // The setting is written before the restart, because the load looks for the key and the image
  // together.
  ASSERT_EQ(RegSetKeyValueW(kHKeyLocalMachine, kSettings, Z::Nano::kAesKeyValue, kRegBinary, configured.data(), 16), 0u);
  Store(configured, image);
  Restart();
  EXPECT_EQ(driver.PersistentImage(), image) << "the key setting";
  EXPECT_TRUE(TakeViolations().empty());

  // The setting is still there, so an image under the default key cannot be read. This shows that
  // the driver does not fall back to the default.
  Store(standard, image);
  Restart();
  EXPECT_TRUE(Mentions(TakeViolations(), "does not decipher")) << "the setting, not the default, is in force";
  // Set before the restart, so it has to survive the unload. The image from the step above is
  // still stored and can now be read.
  driver.SetImageKey(standard);
  Restart();
  EXPECT_EQ(driver.PersistentImage(), image) << "a test's key takes the setting's place";
  EXPECT_TRUE(TakeViolations().empty());
}

}  // namespace
