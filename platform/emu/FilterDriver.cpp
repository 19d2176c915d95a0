/*
 * Emulates the message ports of a filter driver inside the process. The client, called the kit
 * here, connects, queues reads with GetMessage and answers with Reply; the scripted side calls
 * Deliver, which fills the oldest queued read and waits for the answer with the same message id.
 * Whoever removes a message from a port's inFlight list settles its fate, so answer, timeout and
 * disconnect cannot both win. Locks nest in the order port mutex, flightMutex, stateMutex_, and
 * requests are finished with none of them held. Breaches of the answer format are collected as
 * violations.
 */
#include "platform/emu/FilterDriver.h"

#include <chrono>
#include <cstring>

#include "platform/FilterManager.h"
#include "platform/LastError.h"
#include "platform/Processor.h"
#include "platform/emu/Bytes.h"
#include "platform/emu/DriverControl.h"
#include "platform/emu/DriverScript.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {
namespace {

using Clock = std::chrono::steady_clock;

// Ahead of each record stand the reply length at 0, a zero word at 4 and the message id at 8. An
// answer carries the id at 8 as well.
constexpr uint32_t kMessageHeader = 16;
// The 16-byte header, then tag at 16, version at 20, size field at 24, reserved word at 28 and
// result at 32. Verdict items follow.
constexpr uint32_t kAnswerHead = 40;
constexpr uint32_t kVerdictItem = 48;
constexpr uint32_t kRequestTag = 208;
// How long a sender spins for its answer before it sleeps: a kit that answers at once costs no
// sleep and wake-up on either side.
constexpr auto kAnswerSpin = std::chrono::microseconds(50);
// Senders spinning at once; the rest sleep at once, leaving the processors to the kit.
constexpr uint32_t kMaxAnswerSpinners = 2;
// Only limits how many threads spin and guards no data, so relaxed ordering is enough.
std::atomic<uint32_t> gAnswerSpinners{0};

std::string Number(uint64_t value) {
  // The largest 64-bit value has 20 digits, so it fits with its terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return text;
}

// The port a record goes to by its kind.
DriverPort PortForKind(uint32_t kind) {
  switch (kind) {
    case 1: return DriverPort::File;
    case 2: return DriverPort::Registry;
    case 3: return DriverPort::Image;
    case 4: return DriverPort::Process;
    case 5: return DriverPort::FileLow;
    // Kinds outside the table, 0 and 6 among them, fall to the File port, where ExpectFor wants no
    // answer for them.
    default: return kind >= 7 && kind <= 16 ? DriverPort::Async : DriverPort::File;
  }
}

}  // namespace

std::u16string_view DriverPortName(DriverPort port) {
  switch (port) {
    case DriverPort::Control: return u"\\SXScanControlPort";
    case DriverPort::File: return u"\\SXScanFilePort";
    case DriverPort::FileLow: return u"\\SXScanFileLowPort";
    case DriverPort::Registry: return u"\\SXScanRegPort";
    case DriverPort::Image: return u"\\SXScanImagePort";
    case DriverPort::Process: return u"\\SXScanProcessPort";
    case DriverPort::Async: return u"\\SXAsyncronPort";
  }
  return u"";
}

bool FilterConnection::CancelIo(OVERLAPPED* overlapped) { return driver_.CancelReads(*this, overlapped); }

void FilterConnection::OnHandleClosed() { driver_.Closed(*this); }

FilterDriver& FilterDriver::Instance() {
  static FilterDriver* driver = Immortal(new FilterDriver());
  return *driver;
}

FilterDriver::FilterDriver() : control_(std::make_unique<DriverControl>(*this)) {}

// Depends on the port as well as the kind, because a message may name its port itself. Kind 9
// takes an empty answer on the Async port but none on the File port, and kind 15 takes none
// anywhere.
FilterDriver::Expect FilterDriver::ExpectFor(DriverPort port, uint32_t kind) {
  if (port == DriverPort::Async) {
    if ((kind >= 7 && kind <= 14) || kind == 16) return Expect::Empty;
    return Expect::None;
  }
  return kind >= 1 && kind <= 5 ? Expect::Verdicts : Expect::None;
}

// ---- the Filter Manager calls ----

FilterDriver::HRESULT FilterDriver::Load(std::u16string_view name) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Planned failures are used up first, before the name is even looked at. After FailLoad with a
    // count of 2, the next two calls fail and the third goes on.
    if (loadFailures_ != 0) {
      --loadFailures_;
      return loadFailure_;
    }
  }
  if (!EqualNoCase(name, u"sxflt")) return HResultFromWin32(kErrorFileNotFound);
  // The exchange lets exactly one of several concurrent loads see false and run the start-up
  // steps.
  if (loaded_.exchange(true, std::memory_order_acq_rel)) return kHResultServiceAlreadyRunning;
  control_->OnLoad();
  DriverScript::OnDriverLoaded();
  return 0;
}

FilterDriver::HRESULT FilterDriver::Connect(std::u16string_view portName, HANDLE* handle) {
  if (handle == nullptr) return kHResultInvalidArgument;
  *handle = nullptr;
  for (uint32_t i = 0; i < kDriverPortCount; ++i) {
    const DriverPort id = static_cast<DriverPort>(i);
    if (!EqualNoCase(portName, DriverPortName(id))) continue;
    Port& port = PortOf(id);
    auto connection = std::make_shared<FilterConnection>(*this, id);
    {
      std::lock_guard<std::mutex> lock(port.mutex);
      // Tested under the port mutex because Unload clears the flag first and then takes this mutex
      // in Disconnect. A connection is thus either refused here or already listed when Disconnect
      // marks the list.
      if (!Loaded()) return HResultFromWin32(kErrorFileNotFound);
      if (port.connectFailures != 0) {
        --port.connectFailures;
        return port.connectFailure;
      }
      // A bare pointer that keeps nothing alive; Closed takes it out again under the same mutex.
      port.connections.push_back(connection.get());
    }
    *handle = HandleTable::Instance().Insert(connection);
    return 0;
  }
  return HResultFromWin32(kErrorFileNotFound);
}

std::shared_ptr<FilterConnection> FilterDriver::LookupConnection(HANDLE handle) const {
  return HandleTable::Instance().LookupAs<FilterConnection>(handle, ObjectKind::Port);
}

// Queues a read and returns at once; success is the pending code, not 0. The request is finished
// later by Deliver, by CancelReads or when the connection is dropped.
FilterDriver::HRESULT FilterDriver::GetMessage(HANDLE handle, void* area, uint32_t size, OVERLAPPED* overlapped) {
  auto connection = LookupConnection(handle);
  if (!connection) return HResultFromWin32(kErrorInvalidHandle);
  if (connection->Port() == DriverPort::Control || area == nullptr || overlapped == nullptr) {
    return kHResultInvalidArgument;
  }
  PendingRequest request;
  if (!OverlappedObject::Begin(overlapped, request)) return HResultFromWin32(kErrorInvalidParameter);
  Port& port = PortOf(connection->Port());
  {
    std::lock_guard<std::mutex> lock(port.mutex);
    // The test and the push share the mutex under which DropLocked marks connections and empties
    // the queue, so no read slips in after the queue was emptied.
    if (connection->Usable()) {
      port.reads.push_back(Read{connection, static_cast<uint8_t*>(area), size, std::move(request)});
      // The waiter count changes under this same mutex, so skipping the call when it is 0 loses no
      // wake-up. All are woken because Deliver and WaitForReads wait on one condition with
      // different tests.
      if (port.readWaiters != 0) port.readsChanged.notify_all();
      return kHResultIoPending;
    }
  }
  // The refused read is in no queue, so nothing would finish it later; its final status is stored
  // here.
  std::atomic_ref<uintptr_t>(overlapped->Internal)
      .store(static_cast<uint32_t>(kStatusInvalidHandle), std::memory_order_release);
  return HResultFromWin32(kErrorInvalidHandle);
}

FilterDriver::HRESULT FilterDriver::Reply(HANDLE handle, const void* reply, uint32_t size) {
  auto connection = LookupConnection(handle);
  if (!connection) return HResultFromWin32(kErrorInvalidHandle);
  if (connection->Port() == DriverPort::Control) return kHResultInvalidArgument;
  if (reply == nullptr || size < kMessageHeader) {
    Violation("an answer of " + Number(size) + " bytes has no reply header");
    return kHResultInvalidArgument;
  }
  const auto* bytes = static_cast<const uint8_t*>(reply);
  const uint64_t id = LoadAt<uint64_t>(bytes + 8);
  Port& port = PortOf(connection->Port());
  std::shared_ptr<InFlight> message;
  {
    std::lock_guard<std::mutex> lock(port.flightMutex);
    if (!connection->Usable()) return HResultFromWin32(kErrorInvalidHandle);
    const auto it = port.inFlight.find(id);
    // Only the connection that received the message may answer it. Taking it off the list makes
    // this thread the sole one to fill in the reply, even if the sender's time runs out now.
    if (it != port.inFlight.end() && it->second->connection == connection.get()) {
      message = std::move(it->second);
      port.inFlight.erase(it);
      RememberLocked(port, id, Past::Answered);
    } else {
      // The slot is shared by ids that lie kPastKept apart, so the stored id must match before its
      // fate is believed.
      const Port::PastEntry& past = port.past[id % kPastKept];
      if (past.id != id || id == 0) {
        Violation("answer to message " + Number(id) + ", which was never sent on that port");
      } else if (past.past == Past::Answered) {
        Violation("message " + Number(id) + " answered twice");
      } else if (past.past == Past::TakesNone) {
        Violation("message " + Number(id) + " takes no answer but got one");
      } else if (past.past == Past::TimedOut) {
        // A late answer is only counted, since the kit may have sent it before it could know of
        // the timeout. An answer to a dropped message passes without any note.
        lateAnswers_.fetch_add(1, std::memory_order_relaxed);
      }
      return kHResultNoWaiterForReply;
    }
  }
  // No lock is needed up to the state change: the message is off the list, and the sender does not
  // read the reply before the state leaves Waiting.
  CheckAnswer(*message, bytes, size);
  message->reply.assign(bytes, bytes + size);
  {
    // Storing the state under the mutex keeps the sender from testing it, missing the notification
    // and then going to sleep. The release order makes the reply visible to a sender that spins.
    std::lock_guard<std::mutex> lock(message->mutex);
    message->state.store(State::Answered, std::memory_order_release);
  }
  message->answered.notify_one();
  return 0;
}

FilterDriver::HRESULT FilterDriver::Send(HANDLE handle, const void* in, uint32_t inSize, void* out,
                                         uint32_t outSize, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  auto connection = LookupConnection(handle);
  if (!connection) return HResultFromWin32(kErrorInvalidHandle);
  // The control port works the other way round: it takes Send only, while GetMessage and Reply
  // refuse it.
  if (connection->Port() != DriverPort::Control) return kHResultInvalidArgument;
  if (!connection->Usable()) return HResultFromWin32(kErrorInvalidHandle);
  uint32_t written = 0;
  const HRESULT result = control_->Handle(static_cast<const uint8_t*>(in), inSize, static_cast<uint8_t*>(out),
                                          outSize, &written);
  if (returned != nullptr) *returned = written;
  return result;
}

// ---- connection events ----

bool FilterDriver::CancelReads(FilterConnection& connection, OVERLAPPED* overlapped) {
  Port& port = PortOf(connection.Port());
  std::vector<Read> cancelled;
  {
    std::lock_guard<std::mutex> lock(port.mutex);
    for (auto it = port.reads.begin(); it != port.reads.end();) {
      // A null overlapped matches every read of the connection. A read that Deliver has already
      // taken is no longer in the queue and is not cancelled.
      if (it->connection.get() == &connection && (overlapped == nullptr || it->request.overlapped == overlapped)) {
        cancelled.push_back(std::move(*it));
        it = port.reads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Read& read : cancelled) read.connection->Finish(read.request, kStatusCancelled, 0);
  return !cancelled.empty();
}

void FilterDriver::Closed(FilterConnection& connection) {
  Port& port = PortOf(connection.Port());
  std::vector<Read> reads;
  std::vector<std::shared_ptr<InFlight>> messages;
  {
    std::lock_guard<std::mutex> lock(port.mutex);
    // Must come before the erase below, because DropLocked finds the connection to mark by walking
    // that list.
    DropLocked(port, &connection, true, reads, messages);
    std::erase(port.connections, &connection);
  }
  FinishDropped(reads, messages, kStatusCancelled);
}

void FilterDriver::DropLocked(Port& port, const FilterConnection* only, bool closing, std::vector<Read>& reads,
                              std::vector<std::shared_ptr<InFlight>>& messages) {
  // The caller holds the port mutex; flightMutex is taken further down. A null `only` means all
  // connections of the port. What is removed goes into the two vectors, for FinishDropped to
  // complete once the locks are released.
  for (FilterConnection* connection : port.connections) {
    if (only != nullptr && connection != only) continue;
    if (closing) {
      connection->closed.store(true, std::memory_order_release);
    } else {
      connection->broken.store(true, std::memory_order_release);
    }
  }
  for (auto it = port.reads.begin(); it != port.reads.end();) {
    if (only == nullptr || it->connection.get() == only) {
      reads.push_back(std::move(*it));
      it = port.reads.erase(it);
    } else {
      ++it;
    }
  }
  std::lock_guard<std::mutex> flight(port.flightMutex);
  for (auto it = port.inFlight.begin(); it != port.inFlight.end();) {
    if (only == nullptr || it->second->connection == only) {
      // Remembered so that an answer still on its way is not reported as one to an unknown
      // message.
      RememberLocked(port, it->first, Past::Dropped);
      messages.push_back(std::move(it->second));
      it = port.inFlight.erase(it);
    } else {
      ++it;
    }
  }
}

void FilterDriver::FinishDropped(std::vector<Read>& reads, std::vector<std::shared_ptr<InFlight>>& messages,
                                 NTSTATUS status) {
  for (Read& read : reads) read.connection->Finish(read.request, status, 0);
  for (auto& message : messages) {
    {
      // These messages have left the list, so no Reply can find them and the state is set only
      // once.
      std::lock_guard<std::mutex> lock(message->mutex);
      message->state.store(State::Disconnected, std::memory_order_release);
    }
    message->answered.notify_one();
  }
}

// The caller holds flightMutex. A newer id simply overwrites the older one in its slot, which
// keeps the memory fixed.
void FilterDriver::RememberLocked(Port& port, uint64_t id, Past past) { port.past[id % kPastKept] = {id, past}; }

// ---- the scripted side ----

FilterDriver::Answer FilterDriver::Deliver(const Message& message) {
  Answer answer;
  if (!Loaded()) return answer;
  const std::vector<uint8_t>& record = message.record;
  // A record under 16 bytes has no kind field and counts as kind 0.
  const uint32_t kind = record.size() >= 16 ? LoadAt<uint32_t>(record.data() + 12) : 0;
  const DriverPort id = message.port.value_or(PortForKind(kind));
  const Expect expect = ExpectFor(id, kind);
  Port& port = PortOf(id);

  auto inFlight = std::make_shared<InFlight>();
  inFlight->kind = kind;
  inFlight->expect = expect;
  if (expect == Expect::Verdicts) {
    // The items the kit may answer with; a record without a sound verdict array gets none back.
    const uint64_t size = record.size();
    const uint32_t offset = size >= 168 ? LoadAt<uint32_t>(record.data() + 144) : 0;
    // Offset 0 means a record with no items, which is sound; the answer may then carry none
    // either.
    if (size >= 168 && offset == 0) {
      inFlight->itemsKnown = true;
    } else if (size >= 168 && offset <= size - 8) {
      const uint64_t count = LoadAt<uint32_t>(record.data() + offset);
      // In a 272-byte record with offset 168, the items start at 176 and 96 bytes remain. A count
      // of 2 needs exactly 96 and is accepted; 3 needs 144 and leaves itemsKnown false. The count
      // is held in 64 bits, so the product cannot wrap.
      if (count * kVerdictItem <= size - offset - 8) {
        inFlight->itemsKnown = true;
        inFlight->items.assign(record.data() + offset + 8, record.data() + offset + 8 + count * kVerdictItem);
      }
    }
  }

  Read read;
  {
    std::unique_lock<std::mutex> lock(port.mutex);
    const auto deadline = Clock::now() + std::chrono::milliseconds(message.readWaitMs);
    ++port.readWaiters;
    // The wait also ends on an unload, which Disconnect announces. Loaded is tested again before
    // `found`, so an unload is not mistaken for a missing reader.
    const bool found = port.readsChanged.wait_until(lock, deadline, [&] { return !port.reads.empty() || !Loaded(); });
    --port.readWaiters;
    if (!Loaded()) return answer;
    if (!found) {
      answer.outcome = DriverEmulator::Outcome::NoReader;
      return answer;
    }
    // A read too small for header and record stays at the front of the queue, and no message id is
    // spent.
    if (port.reads.front().capacity < kMessageHeader + record.size()) {
      answer.outcome = DriverEmulator::Outcome::TooLarge;
      return answer;
    }
    read = std::move(port.reads.front());
    port.reads.pop_front();
    inFlight->id = nextId_.fetch_add(1, std::memory_order_relaxed);
    inFlight->connection = read.connection.get();
    // The message is listed before the read is finished, so an immediate answer finds it. The port
    // mutex is still held, so a concurrent drop catches either the queued read or the listed
    // message, never a gap between them.
    std::lock_guard<std::mutex> flight(port.flightMutex);
    if (expect == Expect::None) {
      RememberLocked(port, inFlight->id, Past::TakesNone);
    } else {
      port.inFlight.emplace(inFlight->id, inFlight);
    }
  }
  answer.messageId = inFlight->id;

  uint32_t replyLength = 0;
  if (expect == Expect::Empty) replyLength = kAnswerHead;
  // Two items give 40 + 96 = 136 bytes.
  if (expect == Expect::Verdicts) replyLength = kAnswerHead + static_cast<uint32_t>(inFlight->items.size());
  StoreAt<uint32_t>(read.area, replyLength);
  StoreAt<uint32_t>(read.area + 4, 0);
  StoreAt<uint64_t>(read.area + 8, inFlight->id);
  if (!record.empty()) std::memcpy(read.area + kMessageHeader, record.data(), record.size());
  // Comes after all writes to the buffer, because from here on the kit may read and reuse it.
  read.connection->Finish(read.request, kStatusSuccess, static_cast<uint32_t>(kMessageHeader + record.size()));

  if (expect == Expect::None) {
    answer.outcome = DriverEmulator::Outcome::Delivered;
    return answer;
  }
  return WaitForAnswer(port, inFlight, message.replyTimeoutMs);
}

FilterDriver::Answer FilterDriver::WaitForAnswer(Port& port, const std::shared_ptr<InFlight>& message,
                                                 uint32_t timeoutMs) {
  Answer answer;
  answer.messageId = message->id;
  const auto start = Clock::now();
  uint32_t spinners = gAnswerSpinners.load(std::memory_order_relaxed);
  // A failed exchange reloads `spinners`, so the loop ends either with a slot taken or with the
  // limit reached. The value left behind tells which.
  while (spinners < kMaxAnswerSpinners &&
         !gAnswerSpinners.compare_exchange_weak(spinners, spinners + 1, std::memory_order_relaxed)) {
  }
  if (spinners < kMaxAnswerSpinners) {
    for (uint32_t i = 0; message->state.load(std::memory_order_acquire) == State::Waiting; ++i) {
      // The clock is read once in 64 rounds, first at i = 63, to keep the spinning cheap.
      if ((i & 63) == 63 && Clock::now() - start >= kAnswerSpin) break;
      YieldProcessor();
    }
    gAnswerSpinners.fetch_sub(1, std::memory_order_relaxed);
  }
  {
    std::unique_lock<std::mutex> lock(message->mutex);
    // The deadline counts from `start`, so time spent spinning is part of the timeout. An answer
    // that came during the spin ends the wait at once.
    const bool done = message->answered.wait_until(lock, start + std::chrono::milliseconds(timeoutMs), [&] {
      return message->state.load(std::memory_order_acquire) != State::Waiting;
    });
    if (!done) {
      // Released first, so that the message mutex and flightMutex are never held together.
      lock.unlock();
      std::lock_guard<std::mutex> flight(port.flightMutex);
      // The erase decides the race. If it removes the message, the timeout stands; if it finds
      // nothing, Reply or DropLocked has taken the message and will set its state.
      if (port.inFlight.erase(message->id) != 0) {
        RememberLocked(port, message->id, Past::TimedOut);
        answer.outcome = DriverEmulator::Outcome::TimedOut;
        return answer;
      }
    }
  }
  // An answer taken off the list just as the time ran out is being filled in: wait for it.
  {
    std::unique_lock<std::mutex> lock(message->mutex);
    message->answered.wait(lock, [&] { return message->state.load(std::memory_order_acquire) != State::Waiting; });
  }
  if (message->state.load(std::memory_order_acquire) == State::Disconnected) {
    answer.outcome = DriverEmulator::Outcome::Disconnected;
    return answer;
  }
  const std::vector<uint8_t>& reply = message->reply;
  answer.outcome = DriverEmulator::Outcome::Answered;
  answer.size = static_cast<uint32_t>(reply.size());
  // A shorter reply still counts as answered, but only its size is reported.
  if (reply.size() >= kAnswerHead) {
    answer.result = LoadAt<uint64_t>(reply.data() + 32);
    answer.data.assign(reply.begin() + kAnswerHead, reply.end());
    // 96 bytes of data give two verdicts. 100 bytes are no whole number of items and give none,
    // though the raw data stays available.
    if (answer.data.size() % kVerdictItem == 0) {
      for (size_t at = 0; at < answer.data.size(); at += kVerdictItem) {
        const uint8_t* item = answer.data.data() + at;
        answer.verdicts.push_back(DriverEmulator::Verdict{LoadAt<uint64_t>(item + 16), LoadAt<uint32_t>(item + 24),
                                                          LoadAt<uint32_t>(item + 28), LoadAt<uint32_t>(item + 32),
                                                          LoadAt<uint64_t>(item + 40)});
      }
    }
  }
  return answer;
}

// The driver's checks of an answer: its head, its size, and that the kit changed only the
// fields of the verdict items that are the kit's to write.
void FilterDriver::CheckAnswer(const InFlight& message, const uint8_t* reply, uint32_t size) {
  const auto which = [&] { return "answer to message " + Number(message.id) + " (kind " + Number(message.kind) + ")"; };
  // Findings are only recorded; Reply passes the answer on to the sender in any case.
  if (size < kAnswerHead) {
    Violation(which() + " has " + Number(size) + " bytes, fewer than its 40-byte head");
    return;
  }
  const uint32_t dataSize = size - kAnswerHead;
  if (LoadAt<uint32_t>(reply) != 0) Violation(which() + " has a non-zero status");
  if (LoadAt<uint32_t>(reply + 16) != kRequestTag || LoadAt<uint32_t>(reply + 20) != 1) {
    Violation(which() + " has a wrong tag or version");
  }
  // The field counts everything after the 16-byte header: the remaining 24 bytes of the head and
  // the items. Two items give 96 + 24 = 120.
  if (LoadAt<uint32_t>(reply + 24) != dataSize + 24) Violation(which() + " has a size field that is not its data + 24");
  if (LoadAt<uint32_t>(reply + 28) != 0) Violation(which() + " has a non-zero reserved word");
  if (message.expect == Expect::Empty) {
    if (dataSize != 0 || LoadAt<uint64_t>(reply + 32) != 0) Violation(which() + " is not the empty answer");
    return;
  }
  // An answer without items is accepted even when the record had some.
  if (dataSize == 0) return;
  // Equal sizes also keep the comparison below inside both buffers, since the stored items are
  // always whole multiples of 48 bytes.
  if (!message.itemsKnown || dataSize != message.items.size()) {
    Violation(which() + " carries " + Number(dataSize) + " bytes of items; the record had " +
              Number(message.items.size()));
    return;
  }
  for (size_t at = 0; at < dataSize; at += kVerdictItem) {
    const uint8_t* sent = message.items.data() + at;
    const uint8_t* got = reply + kAnswerHead + at;
    // Bytes 0 to 23 and 36 to 39 must come back unchanged. The kit may write 24 to 35 and 40 to
    // 47, from which WaitForAnswer reads the verdict fields other than the one at 16.
    if (std::memcmp(sent, got, 24) != 0 || std::memcmp(sent + 36, got + 36, 4) != 0) {
      Violation(which() + " changed bytes of verdict item " + Number(at / kVerdictItem) + " that are not the kit's");
    }
  }
}

void FilterDriver::Reset() {
  // Goes first, so that queued reads and waiting senders are released before the records are
  // cleared.
  Unload();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    loadFailures_ = 0;
    violations_.clear();
  }
  for (Port& port : ports_) {
    std::lock_guard<std::mutex> lock(port.mutex);
    std::lock_guard<std::mutex> flight(port.flightMutex);
    port.connectFailures = 0;
    // The message counter is not set back, so ids from before the reset are not handed out again.
    port.past.assign(kPastKept, Port::PastEntry{});
  }
  lateAnswers_.store(0, std::memory_order_relaxed);
  control_->Reset();
}

void FilterDriver::MarkLoaded() {
  // Skips the planned failures and the script's load hook that Load goes through; when already
  // loaded it does nothing.
  if (!loaded_.exchange(true, std::memory_order_acq_rel)) control_->OnLoad();
}

void FilterDriver::Unload() {
  // The flag falls before the ports are dropped, so that the senders woken by Disconnect see it.
  loaded_.store(false, std::memory_order_release);
  for (uint32_t i = 0; i < kDriverPortCount; ++i) Disconnect(static_cast<DriverPort>(i));
}

void FilterDriver::FailLoad(HRESULT hresult, uint64_t count) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  loadFailure_ = hresult;
  // Replaces what was left of an earlier plan; a count of 0 ends it.
  loadFailures_ = count;
}

void FilterDriver::FailConnect(DriverPort id, HRESULT hresult, uint64_t count) {
  Port& port = PortOf(id);
  std::lock_guard<std::mutex> lock(port.mutex);
  port.connectFailure = hresult;
  port.connectFailures = count;
}

void FilterDriver::Disconnect(DriverPort id) {
  Port& port = PortOf(id);
  std::vector<Read> reads;
  std::vector<std::shared_ptr<InFlight>> messages;
  {
    std::lock_guard<std::mutex> lock(port.mutex);
    // Marks the connections broken but leaves them listed until their handles close. The driver
    // stays loaded, so the kit can connect again.
    DropLocked(port, nullptr, false, reads, messages);
    port.readsChanged.notify_all();  // senders waiting for a read see an unload
  }
  FinishDropped(reads, messages, kStatusPortDisconnected);
}

size_t FilterDriver::PendingReads(DriverPort id) const {
  const Port& port = PortOf(id);
  std::lock_guard<std::mutex> lock(port.mutex);
  return port.reads.size();
}

bool FilterDriver::WaitForReads(DriverPort id, size_t count, uint32_t timeoutMs) const {
  const Port& port = PortOf(id);
  std::unique_lock<std::mutex> lock(port.mutex);
  // Without this count GetMessage would not notify, and the wait would run to its timeout.
  ++port.readWaiters;
  // Returns the state of the test itself, so enough reads at the deadline still count as success.
  const bool enough = port.readsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                 [&] { return port.reads.size() >= count; });
  --port.readWaiters;
  return enough;
}

size_t FilterDriver::Connections(DriverPort id) const {
  const Port& port = PortOf(id);
  std::lock_guard<std::mutex> lock(port.mutex);
  size_t live = 0;
  // Broken connections stay in the list until closed, so they are left out of the count here.
  for (const FilterConnection* connection : port.connections) live += connection->broken.load() ? 0 : 1;
  return live;
}

void FilterDriver::Violation(std::string text) {
  // Reply calls this while holding flightMutex, so code that holds stateMutex_ must not take a
  // port's locks.
  std::lock_guard<std::mutex> lock(stateMutex_);
  violations_.push_back(std::move(text));
}

std::vector<std::string> FilterDriver::Violations() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return violations_;
}

void FilterDriver::ClearViolations() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  violations_.clear();
}

}  // namespace Platform::Emu
