/*
 * Plays the driver's side of the kit's control port: it checks a request's 16-byte header, picks a
 * handler by command number, frames the reply with the same kind of header and logs the request.
 * Malformed input is mostly told to the driver as a violation and still answered as far as its
 * bytes allow, so one request can show several mistakes. All state sits behind one mutex, which
 * Handle holds while a handler runs; handlers therefore take no lock themselves, except the
 * file-information path, which runs before Handle locks. Policy blocks and persistent images are
 * kept here as raw bytes and passed on to DriverConditions for matching. The setters script
 * answers, failures and hooks, and the getters return copies of what arrived.
 */
#include "platform/emu/DriverControl.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/Files.h"
#include "platform/FilterManager.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/Registry.h"
#include "platform/Synchronization.h"
#include "platform/Time.h"
#include "platform/emu/Bytes.h"
#include "platform/emu/DriverConditions.h"
#include "platform/emu/DriverNotices.h"
#include "platform/emu/FileFacts.h"
#include "platform/emu/FilterDriver.h"
#include "platform/emu/HandleTable.h"

namespace Platform::Emu {
namespace {

// Requests and answers share this header of four 32-bit words: the tag at byte 0, the version 1 at
// byte 4, the total size with the header at byte 8 and the command at byte 12.
constexpr uint32_t kHeader = 16;
constexpr uint32_t kTag = 208;
// Both ends count as library-local; such a number reaching the driver is reported, yet still
// handled.
constexpr uint32_t kFirstLocal = 24576;
constexpr uint32_t kLastLocal = 32768;
constexpr HRESULT kMoreData = HResultFromWin32(kErrorMoreData);

// A number without an entry here is taken for an option's number, so adding a command also takes a
// case in Handle; 159 and 161 are the exception, answered by FileInfo before the switch.
enum : uint32_t {
  kVersion = 1,
  kScanObjectName = 4,
  kSendFileHandle = 14,
  kFilterList = 150,
  kNotificationList = 151,
  kCreateHandle = 158,
  kOpenSection = 162,
  kDriverList = 164,
  kDriverList2 = 165,
  kGetFingerprints = 159,
  kGetFileVersion = 161,
  kScanObjectHandleCommand = 8194,
  kSetProcessBlock = 8216,
  kPersistentRules = 8219,
  kSendData = 8220,
  kBackgroundMode = 8221,
  kSetBlockByKey = 8223,
};

// The caller must have sized the vector to hold the value at that offset, as nothing is checked
// here. Copying bytes lets the value stand at any alignment.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::string Number(uint64_t value) { return std::to_string(value); }

// Tests the half-open range from "from" to "to". Callers compare the payload's size first and rely
// on short-circuiting, so the range never runs past the end.
bool AllZero(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  return std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to),
                     [](uint8_t b) { return b == 0; });
}

// A handle the kit can read the file through, as the driver opens one in the kit's process.
HANDLE OpenForKit(const std::u16string& path) {
  // Sharing read, write and delete keeps the kit's handle from blocking others that use the file
  // meanwhile, and a missing file is not created.
  const HANDLE file = CreateFileW(path.c_str(), kGenericRead, kFileShareRead | kFileShareWrite | kFileShareDelete,
                                  nullptr, kOpenExisting, kFileAttributeNormal, nullptr);
  // Failure becomes null so that callers test a single value for files, sections and plain objects
  // alike.
  return file == kInvalidHandleValue ? nullptr : file;
}

// A handle the driver hands out for an object that is no file here. Beside a real system the
// kit closes it with the system's own call, so it is a real object there.
#if defined(_WIN32)
HANDLE IssueObject() { return CreateEventW(nullptr, true, false, nullptr); }
#else
// It has no behaviour of its own: it exists so that the handle table has something to hold, mark
// and close.
class IssuedObject : public KernelObject {
 public:
  IssuedObject() : KernelObject(ObjectKind::Other) {}
};
HANDLE IssueObject() { return HandleTable::Instance().Insert(std::make_shared<IssuedObject>()); }
#endif

// The driver marks what it issues: a handle of that value without the mark is a later one that
// took a closed one's place, as a real system reuses values.
void MarkIssued(HANDLE handle) { SetHandleInformation(handle, kHandleFlagInherit, kHandleFlagInherit); }

// A closed handle fails the query and counts as not open. The inherit flag serves as the mark, so
// code that clears it on an issued handle makes that handle look closed here.
bool IssuedAndOpen(HANDLE handle) {
  uint32_t flags = 0;
  return GetHandleInformation(handle, &flags) && (flags & kHandleFlagInherit) != 0;
}

// The kit's cipher key: the REG_BINARY setting "aes_key" of 16 bytes under
// HKLM\SOFTWARE\Quorvant\ZSDK, else the default the kit and its driver share.
std::array<uint8_t, 16> StoredImageKey() {
  // The size goes in as the capacity and comes back as the stored length. A value of 8 bytes is
  // read without error but leaves the size at 8, so it is refused, and the loop below then
  // overwrites all 16 bytes.
  std::array<uint8_t, 16> key{};
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(key.size());
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, u"SOFTWARE\\Quorvant\\ZSDK", u"aes_key",
                             Platform::kRrfRtRegBinary, &type, key.data(), &size) == 0 &&
      size == key.size()) {
    return key;
  }
  // Composed here, as the kit composes it, rather than kept as one constant.
  constexpr uint32_t kWords[4] = {0x4B44535A, 0x6E737873, 0x31796B65, 0x312E302E};
  // Each word gives four bytes, lowest first: index 5 takes word 1 shifted right by 8 bits.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(kWords[i / 4] >> (8 * (i % 4)));
  return key;
}

}  // namespace

// The reflected CRC-32 with polynomial 0xEDB88320. Passing an earlier result as crc continues it,
// because the inversion on entry undoes the one on exit; two pieces hashed in turn give the value
// of their concatenation, and an empty piece leaves crc unchanged. Starting from 0, the ASCII
// digits "123456789" give 0xCBF43926.
uint32_t DriverCrc32(const void* data, size_t size, uint32_t crc) {
  // Built on the first call; a function-local static is initialised once even when several threads
  // arrive together.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Walks the block's sets, class entries and operation entries down to the condition records,
// every step inside its parent and the block.
bool PolicyBlockKey(const uint8_t* block, size_t size, uint32_t* key) {
  // The fixed part is 40 bytes, and the block's own size must equal the bytes given, so neither a
  // cut block nor trailing bytes get through.
  if (size < 40 || LoadAt<uint32_t>(block) != 3 || LoadAt<uint32_t>(block + 4) != size) return false;
  // Widened to 64 bits, so the key starts from 40 hashed bytes, and taken in the order of offsets
  // 4, 24, 32, 28, 36. Reordering them or narrowing the type would change every key and no block
  // would agree with its sender's.
  const uint64_t totals[5] = {LoadAt<uint32_t>(block + 4), LoadAt<uint32_t>(block + 24), LoadAt<uint32_t>(block + 32),
                              LoadAt<uint32_t>(block + 28), LoadAt<uint32_t>(block + 36)};
  // Only these totals and the condition records enter the key; the set, class and operation
  // headers are walked but not hashed.
  uint32_t crc = DriverCrc32(totals, sizeof totals);
  size_t at = 40;
  for (int set = 0; set < 2; ++set) {
    // The position never exceeds the end of its parent, so these unsigned subtractions cannot
    // wrap; each level below keeps the same rule.
    if (size - at < 24) return false;
    const size_t setEnd = at + LoadAt<uint32_t>(block + at);
    const uint32_t classes = LoadAt<uint32_t>(block + at + 4);
    // A set's size counts its own 24-byte header and must repeat the total in the block's header:
    // the first set against the word at byte 24, the second against the one at byte 28.
    if (setEnd > size || setEnd < at + 24 || LoadAt<uint32_t>(block + at) != totals[1 + 2 * set]) return false;
    at += 24;
    for (uint32_t c = 0; c < classes; ++c) {
      if (setEnd - at < 48) return false;
      const size_t classEnd = at + LoadAt<uint32_t>(block + at);
      const uint32_t operations = LoadAt<uint32_t>(block + at + 16);
      if (classEnd > setEnd || classEnd < at + 48) return false;
      at += 48;
      for (uint32_t o = 0; o < operations; ++o) {
        if (classEnd - at < 48) return false;
        const size_t operationEnd = at + LoadAt<uint32_t>(block + at);
        const uint32_t conditions = LoadAt<uint32_t>(block + at + 16);
        if (operationEnd > classEnd || operationEnd < at + 48) return false;
        at += 48;
        for (uint32_t r = 0; r < conditions; ++r) {
          if (operationEnd - at < 4) return false;
          const uint32_t recordSize = LoadAt<uint32_t>(block + at);
          // A record's size counts its own four bytes, so a smaller one is malformed and would
          // leave the walk inside the size word.
          if (recordSize < 4 || recordSize > operationEnd - at) return false;
          crc = DriverCrc32(block + at, recordSize, crc);
          at += recordSize;
        }
        // Children must fill their parent exactly. An operation entry of 80 bytes fits its 48-byte
        // header and records of 20 and 12; with the first record alone the walk stops at 68 and
        // the block is refused.
        if (at != operationEnd) return false;
      }
      if (at != classEnd) return false;
    }
    if (at != setEnd) return false;
  }
  // The caller's key is written only once the whole walk has succeeded; on a refusal it keeps its
  // old value.
  if (at != size) return false;
  *key = crc;
  return true;
}

// Frames the payload and copies as much as fits. An 8-byte payload makes a 24-byte answer; a
// buffer of 20 receives the header and the first 4 bytes, returned is set to 20 and the result is
// "more data".
DriverControl::HRESULT DriverControl::Answer(uint32_t command, const uint8_t* payload, uint32_t size, uint8_t* out,
                                             uint32_t outSize, uint32_t* returned) {
  std::vector<uint8_t> answer(kHeader + size);
  Put<uint32_t>(answer, 0, kTag);
  Put<uint32_t>(answer, 4, 1);
  Put<uint32_t>(answer, 8, kHeader + size);
  Put<uint32_t>(answer, 12, command);
  // Empty answers pass a null payload, which must not reach memcpy.
  if (size != 0) std::memcpy(answer.data() + kHeader, payload, size);
  const uint32_t fits = std::min<uint32_t>(outSize, static_cast<uint32_t>(answer.size()));
  if (out != nullptr && fits != 0) std::memcpy(out, answer.data(), fits);
  *returned = out != nullptr ? fits : 0;
  // A request without an answer buffer takes none, as the requests that expect no answer send.
  if (out == nullptr || outSize == 0) return 0;
  return fits < answer.size() ? kMoreData : 0;
}

// Takes no lock of this class, so it may be called with or without the mutex held.
void DriverControl::Violation(std::string text) { driver_.Violation(std::move(text)); }

// Only a request without a full header is turned away at once, and it is not logged. A wrong tag,
// version or size is reported and the request goes on, read by its actual length and not by the
// size it claims.
DriverControl::HRESULT DriverControl::Handle(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                                             uint32_t* returned) {
  *returned = 0;
  if (in == nullptr || inSize < kHeader) {
    Violation("control request of " + Number(inSize) + " bytes has no header");
    return kHResultInvalidArgument;
  }
  const uint32_t command = LoadAt<uint32_t>(in + 12);
  const std::string which = "control request " + Number(command);
  if (LoadAt<uint32_t>(in) != kTag || LoadAt<uint32_t>(in + 4) != 1) Violation(which + " has a wrong tag or version");
  if (LoadAt<uint32_t>(in + 8) != inSize) {
    Violation(which + " says " + Number(LoadAt<uint32_t>(in + 8)) + " bytes and has " + Number(inSize));
  }
  if (command >= kFirstLocal && command <= kLastLocal) Violation(which + " is a library-local number");
  const std::vector<uint8_t> payload(in + kHeader, in + inSize);
  // The hook is copied under the lock and run after its release, so it may call this object's own
  // methods without deadlock. It runs before the scripted answers are looked up, so an answer it
  // sets already serves this request.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = hooks_.find(command);
    if (it != hooks_.end()) hook = it->second;
  }
  if (hook) hook();
  if (command == kGetFingerprints || command == kGetFileVersion) {
    // An empty result means a script is waiting for this command, which the code below then uses.
    // A filled one has already been logged by FileInfo.
    if (const std::optional<HRESULT> answered = FileInfo(command, payload, inSize, out, outSize, returned)) {
      return *answered;
    }
  }

  // Held to the end, through the handler and the log entry, so the log's order is the order in
  // which these requests took effect. The mutex is not recursive: nothing called from here may
  // come back to a method that locks it.
  std::lock_guard<std::mutex> lock(mutex_);
  HRESULT result = 0;
  const auto canned = canned_.find(command);
  if (canned != canned_.end() && canned->second.count != 0) {
    // A script set with count 2 serves two requests and is erased after the second; a count of 0
    // serves none and is dropped after the next request.
    --canned->second.count;
    if (canned->second.answer) {
      const std::vector<uint8_t>& answer = *canned->second.answer;
      result = Answer(command, answer.data(), static_cast<uint32_t>(answer.size()), out, outSize, returned);
    } else {
      // A scripted failure leaves the caller's buffer untouched and the returned size at 0.
      result = canned->second.failure;
    }
  } else {
    switch (command) {
      case kVersion: result = Version(out, outSize, returned); break;
      case kScanObjectName: result = ScanObjectName(payload, out, outSize, returned); break;
      case kSendFileHandle: result = FileHandle(payload, out, outSize, returned); break;
      case kFilterList:
      case kNotificationList:
      case kDriverList:
      case kDriverList2: result = List(command, out, outSize, returned); break;
      case kCreateHandle:
      case kOpenSection: result = ScanFileHandle(command, payload, out, outSize, returned); break;
      case kScanObjectHandleCommand: result = ScanObjectHandle(payload, out, outSize, returned); break;
      case kSetProcessBlock:
      case kSetBlockByKey: result = ProcessBlockRequest(command, payload, out, outSize, returned); break;
      case kPersistentRules: result = Persistent(payload, out, outSize, returned); break;
      case kSendData: result = Data(payload, out, outSize, returned); break;
      case kBackgroundMode: result = Background(payload, out, outSize, returned); break;
      default: result = OptionRequest(command, inSize, payload, out, outSize, returned); break;
    }
  }
  // The iterator is still good here because no handler changes the scripts.
  if (canned != canned_.end() && canned->second.count == 0) canned_.erase(canned);
  // Refused requests are logged too, with the result they got.
  commands_.push_back(DriverEmulator::Command{command, payload, inSize, outSize, result});
  return result;
}

DriverControl::HRESULT DriverControl::Version(uint8_t* out, uint32_t outSize, uint32_t* returned) {
  // The minor number goes first on the wire, the reverse of SetVersion's parameters.
  const uint32_t version[2] = {minor_, major_};
  return Answer(kVersion, reinterpret_cast<const uint8_t*>(version), sizeof version, out, outSize, returned);
}

// The name's u16 byte length, then the name; when it does not fit, "more data" with the length.
DriverControl::HRESULT DriverControl::ScanObjectName(const std::vector<uint8_t>& payload, uint8_t* out,
                                                     uint32_t outSize, uint32_t* returned) {
  // A wrong length or tail is only reported; the request is refused just when the 16-byte id
  // itself is incomplete.
  if (payload.size() != 24 || !AllZero(payload, 16, 24)) Violation("command 4 payload is not an id and 8 zero bytes");
  if (payload.size() < 16) return kHResultInvalidArgument;
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), payload.data(), 16);
  const auto it = scanObjects_.find(id);
  if (it == scanObjects_.end()) return HResultFromWin32(kErrorFileNotFound);
  const std::u16string& name = it->second.name;
  // Counted in bytes and without a terminator: a name of 5 characters gives 10.
  const uint16_t length = static_cast<uint16_t>(name.size() * 2);
  std::vector<uint8_t> answer(2 + length);
  Put<uint16_t>(answer, 0, length);
  if (length != 0) std::memcpy(answer.data() + 2, name.data(), length);
  // That name needs 16 + 2 + 10 = 28 bytes. A caller with 18 gets the header and the length, and
  // can come back with enough room. Answer's own result is ignored because those 18 bytes fit,
  // which would read as success.
  if (outSize < kHeader + answer.size()) {
    Answer(kScanObjectName, answer.data(), 2, out, outSize, returned);
    return kMoreData;
  }
  return Answer(kScanObjectName, answer.data(), static_cast<uint32_t>(answer.size()), out, outSize, returned);
}

// An object registered with an empty path gets a plain object's handle, one with a path a
// read-only section over that file. Unlike the scan-file commands, an unknown id fails the
// request.
DriverControl::HRESULT DriverControl::ScanObjectHandle(const std::vector<uint8_t>& payload, uint8_t* out,
                                                       uint32_t outSize, uint32_t* returned) {
  if (payload.size() != 16) Violation("command 8194 payload is not a 16-byte id");
  if (payload.size() < 16) return kHResultInvalidArgument;
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), payload.data(), 16);
  const auto it = scanObjects_.find(id);
  if (it == scanObjects_.end()) return HResultFromWin32(kErrorFileNotFound);
  HANDLE handle = nullptr;
  if (it->second.path.empty()) {
    handle = IssueObject();
  } else if (HANDLE file = OpenForKit(it->second.path); file != nullptr) {
    // A section over the file, as the driver makes one for a file whose close it holds.
    handle = CreateFileMappingW(file, nullptr, kPageReadonly, 0, 0, nullptr);
    // The section keeps the file in use by itself, so the file handle is closed whether or not the
    // mapping succeeded.
    CloseHandle(file);
  }
  // Also reached when the file could not be opened or mapped.
  if (handle == nullptr) return HResultFromWin32(kErrorFileNotFound);
  MarkIssued(handle);
  // The kit owns the handle from here on and has to close it; the list only remembers the value so
  // that handles left open can be counted.
  issued_.push_back(handle);
  // The handle stands at byte 8 of the payload, byte 24 of the whole answer; the other bytes stay
  // zero.
  std::vector<uint8_t> answer(32, 0);
  Put<uint64_t>(answer, 8, reinterpret_cast<uintptr_t>(handle));
  return Answer(kScanObjectHandleCommand, answer.data(), 32, out, outSize, returned);
}

// 158 opens the file for the kit; 162 maps it and tells the size of its data. An unknown scan
// id gets no handle.
DriverControl::HRESULT DriverControl::ScanFileHandle(uint32_t command, const std::vector<uint8_t>& payload,
                                                     uint8_t* out, uint32_t outSize, uint32_t* returned) {
  if (payload.size() != 40 || !AllZero(payload, 8, 40)) {
    Violation("command " + Number(command) + " payload is not a scan id and 32 zero bytes");
  }
  if (payload.size() < 8) return kHResultInvalidArgument;
  // An unknown id or a file that cannot be opened still succeeds with these zero bytes, so the kit
  // has to look at the handle and not only at the result.
  std::vector<uint8_t> answer(32, 0);
  const auto it = scanFiles_.find(LoadAt<int64_t>(payload.data()));
  if (it != scanFiles_.end()) {
    HANDLE file = OpenForKit(it->second);
    int64_t size = 0;
    if (file != nullptr && command == kOpenSection) {
      // The size has to be read before the file handle is closed and replaced by the section's.
      GetFileSizeEx(file, &size);
      HANDLE section = CreateFileMappingW(file, nullptr, kPageReadonly, 0, 0, nullptr);
      CloseHandle(file);
      // From here the variable holds the section, or null if mapping failed, in which case neither
      // handle nor size is put in the answer.
      file = section;
    }
    if (file != nullptr) {
      MarkIssued(file);
      issued_.push_back(file);
      Put<uint64_t>(answer, 8, reinterpret_cast<uintptr_t>(file));
      if (command == kOpenSection) Put<int64_t>(answer, 24, size);
    }
  }
  return Answer(command, answer.data(), 32, out, outSize, returned);
}

// 159 and 161 answer from the bytes of the file the scan id names, read outside the lock; a
// scripted answer for them is left to the request's usual road (nullopt).
std::optional<DriverControl::HRESULT> DriverControl::FileInfo(uint32_t command, const std::vector<uint8_t>& payload,
                                                              uint32_t inSize, uint8_t* out, uint32_t outSize,
                                                              uint32_t* returned) {
  // This method locks for itself, twice and briefly, so it must be entered without the mutex. The
  // path is copied out because the map may change while the file is being read.
  std::u16string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto canned = canned_.find(command); canned != canned_.end() && canned->second.count != 0) {
      return std::nullopt;
    }
    if (payload.size() >= 8) {
      if (const auto it = scanFiles_.find(LoadAt<int64_t>(payload.data())); it != scanFiles_.end()) path = it->second;
    }
  }
  // Comes after the check for a script, so a request with a scripted answer is not held to this
  // layout.
  if (payload.size() != 40 || !AllZero(payload, 24, 40)) {
    Violation("command " + Number(command) + " payload is not a scan id, a pid, a start time and 16 zero bytes");
  }
  // Stands for an unknown scan id, an empty path and a file that cannot be read.
  HRESULT result = HResultFromWin32(kErrorFileNotFound);
  std::vector<uint8_t> bytes;
  if (payload.size() < 8) {
    result = kHResultInvalidArgument;
  } else if (!path.empty() && ReadWholeFile(path, bytes)) {
    std::vector<uint8_t> reply;
    const uint32_t what = command == kGetFingerprints ? kFileInfoFingerprint : kFileInfoVersion;
    const uint32_t error = FileInfoReply(what, bytes.data(), bytes.size(), reply);
    result = error != 0 ? HResultFromWin32(error)
                        : Answer(command, reply.data(), static_cast<uint32_t>(reply.size()), out, outSize, returned);
  }
  // Other requests may have been logged during the read, so the log places this one by when it
  // finished.
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(DriverEmulator::Command{command, payload, inSize, outSize, result});
  return result;
}

// The handle is only looked at and noted, never used or closed, so it stays the sender's. One that
// is not open is reported and noted all the same.
DriverControl::HRESULT DriverControl::FileHandle(const std::vector<uint8_t>& payload, uint8_t* out,
                                                 uint32_t outSize, uint32_t* returned) {
  if (payload.size() != 24 || !AllZero(payload, 12, 24)) {
    Violation("command 14 payload is not a handle, a value and 12 zero bytes");
  }
  if (payload.size() < 12) return kHResultInvalidArgument;
  const uint64_t handle = LoadAt<uint64_t>(payload.data());
  if (!GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), nullptr)) {
    Violation("command 14 carries handle " + Number(handle) + ", which is not open");
  }
  fileHandles_.emplace_back(handle, LoadAt<uint32_t>(payload.data() + 8));
  return Answer(kSendFileHandle, nullptr, 0, out, outSize, returned);
}

// {u32 needed size or 0, u32 count, records each {u32 length, bytes}}; a buffer too small for
// the whole list gets "more data" with the size it needs.
DriverControl::HRESULT DriverControl::List(uint32_t command, uint8_t* out, uint32_t outSize, uint32_t* returned) {
  // Asking for a list nothing was queued to creates an empty one, and the answer is then 8 bytes
  // with a count of 0.
  std::vector<std::vector<uint8_t>>& records = lists_[command];
  std::vector<uint8_t> answer(8, 0);
  for (const auto& record : records) {
    const size_t at = answer.size();
    answer.resize(at + 4 + record.size());
    Put<uint32_t>(answer, at, static_cast<uint32_t>(record.size()));
    std::memcpy(answer.data() + at + 4, record.data(), record.size());
  }
  Put<uint32_t>(answer, 4, static_cast<uint32_t>(records.size()));
  // Records of 5 and 3 bytes make 8 + 9 + 7 = 24 bytes, so the buffer must hold 40. A shorter one
  // is told 24, the size without the header, along with the true count.
  if (outSize < kHeader + answer.size()) {
    Put<uint32_t>(answer, 0, static_cast<uint32_t>(answer.size()));
    Answer(command, answer.data(), 8, out, outSize, returned);
    return kMoreData;
  }
  // Records are dropped only once the buffer is large enough; after "more data" they wait for the
  // next request.
  records.clear();
  return Answer(command, answer.data(), static_cast<uint32_t>(answer.size()), out, outSize, returned);
}

// 8216 carries the block and its key, which the driver checks; 8223 only the key, and the
// driver answers 1 when it holds no block with it.
DriverControl::HRESULT DriverControl::ProcessBlockRequest(uint32_t command, const std::vector<uint8_t>& payload,
                                                          uint8_t* out, uint32_t outSize, uint32_t* returned) {
  // The payload holds the pid at byte 0, a zero word at 4, the start time at 8, the block's size
  // at 16, its key at 20 and the block from 24 on. The violation texts count from the start of the
  // request, 16 bytes further.
  const std::string which = "command " + Number(command);
  if (payload.size() < 24) {
    Violation(which + " is shorter than its 40 bytes");
    return kHResultInvalidArgument;
  }
  const uint32_t pid = LoadAt<uint32_t>(payload.data());
  const uint64_t startTime = LoadAt<uint64_t>(payload.data() + 8);
  const uint32_t blockSize = LoadAt<uint32_t>(payload.data() + 16);
  const uint32_t key = LoadAt<uint32_t>(payload.data() + 20);
  if (LoadAt<uint32_t>(payload.data() + 4) != 0) Violation(which + " has a non-zero word at byte 20");
  if (command == kSetBlockByKey) {
    if (payload.size() != 24 || blockSize != 0) Violation(which + " carries a block");
    const bool held = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& b) { return b.second.key == key; });
    if (held) {
      // A full copy, made before the map is changed: each process's entry owns its bytes, and
      // replacing the one the block came from does not disturb the others.
      DriverEmulator::ProcessBlock copy = std::find_if(blocks_.begin(), blocks_.end(), [&](const auto& b) {
                                            return b.second.key == key;
                                          })->second;
      copy.pid = pid;
      copy.startTime = startTime;
      // Has to come before the move below, which empties the copy.
      DriverConditions::Instance().BlockAccepted(pid, key, copy.block.data(), copy.block.size());
      // The start time is part of the map's key, so a later process with a reused pid gets its own
      // entry, while a second block for the same process replaces the first.
      blocks_[{pid, startTime}] = std::move(copy);
    }
    const uint32_t missing = held ? 0 : 1;
    return Answer(command, reinterpret_cast<const uint8_t*>(&missing), 4, out, outSize, returned);
  }
  // The sum is done in 64 bits; in 32 bits a claimed size near the maximum would wrap to a small
  // number and could match.
  if (payload.size() != 24 + uint64_t{blockSize}) {
    Violation(which + " says a block of " + Number(blockSize) + " bytes and carries " + Number(payload.size() - 24));
    return kHResultInvalidArgument;
  }
  std::vector<uint8_t> block(payload.begin() + 24, payload.end());
  uint32_t computed = 0;
  // An unsound block is reported but still kept and passed on. The computed key then stays 0, so
  // the call below gives key 0 whatever the sender said.
  if (!PolicyBlockKey(block.data(), block.size(), &computed)) {
    Violation(which + " carries a block that is not laid out soundly");
  } else if (computed != key) {
    Violation(which + " says content key " + Number(key) + "; the block's is " + Number(computed));
  }
  // A block whose key is not its content's is parsed for this process alone.
  DriverConditions::Instance().BlockAccepted(pid, computed == key ? key : 0, block.data(), block.size());
  // Stored under the key the sender gave, even when it is not the content's, and that is the key a
  // later 8223 is compared with. The bytes are moved only after DriverConditions has had them.
  blocks_[{pid, startTime}] = DriverEmulator::ProcessBlock{pid, startTime, key, std::move(block)};
  return Answer(command, nullptr, 0, out, outSize, returned);
}

DriverControl::HRESULT DriverControl::Persistent(const std::vector<uint8_t>& payload, uint8_t* out,
                                                 uint32_t outSize, uint32_t* returned) {
  // The image's size at byte 0 is followed by its CRC-32 at byte 4 and the image from byte 8. The
  // length test comes first so that the size word is not read from a payload too short to hold it.
  if (payload.size() < 8 || payload.size() != 8 + uint64_t{LoadAt<uint32_t>(payload.data())}) {
    Violation("command 8219 sizes do not add up");
    return kHResultInvalidArgument;
  }
  std::vector<uint8_t> image(payload.begin() + 8, payload.end());
  // A wrong checksum is reported, but the image still replaces the former one.
  if (DriverCrc32(image.data(), image.size()) != LoadAt<uint32_t>(payload.data() + 4)) {
    Violation("command 8219 carries a CRC-32 that is not its image's");
  }
  DriverConditions::Instance().ImageAccepted(image.data(), image.size());
  if (image.empty()) {
    // An empty image withdraws the rules, so the getter then answers "none" and not an empty
    // vector.
    persistent_.reset();
  } else {
    persistent_ = std::move(image);
  }
  return Answer(kPersistentRules, nullptr, 0, out, outSize, returned);
}

DriverControl::HRESULT DriverControl::Data(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize,
                                           uint32_t* returned) {
  if (payload.size() < 4 || payload.size() != 4 + uint64_t{LoadAt<uint32_t>(payload.data())}) {
    Violation("command 8220 sizes do not add up");
    return kHResultInvalidArgument;
  }
  // Each request replaces the data of the one before; empty data still counts as sent.
  data_ = std::vector<uint8_t>(payload.begin() + 4, payload.end());
  return Answer(kSendData, nullptr, 0, out, outSize, returned);
}

DriverControl::HRESULT DriverControl::Background(const std::vector<uint8_t>& payload, uint8_t* out,
                                                 uint32_t outSize, uint32_t* returned) {
  // The length is tested first, which keeps the flag byte from being read out of an empty payload.
  if (payload.size() != 16 || payload[0] > 1 || !AllZero(payload, 1, 8)) {
    Violation("command 8221 payload is not a flag, 7 zero bytes and a thread");
  }
  if (payload.size() < 16) return kHResultInvalidArgument;
  notices_.push_back(DriverEmulator::BackgroundNotice{payload[0], LoadAt<uint64_t>(payload.data() + 8)});
  return Answer(kBackgroundMode, nullptr, 0, out, outSize, returned);
}

// The request's length alone tells a read from a write: 16 bytes read the option, 24 write its
// 8-byte value, and any other length is refused. Since unknown commands end here too, one sent
// with no payload is answered as an option of value 0.
DriverControl::HRESULT DriverControl::OptionRequest(uint32_t number, uint32_t inSize,
                                                    const std::vector<uint8_t>& payload, uint8_t* out,
                                                    uint32_t outSize, uint32_t* returned) {
  if (inSize == kHeader) {
    const auto it = options_.find(number);
    const uint64_t value = it == options_.end() ? 0 : it->second;
    return Answer(number, reinterpret_cast<const uint8_t*>(&value), 8, out, outSize, returned);
  }
  if (inSize == kHeader + 8) {
    const uint64_t value = LoadAt<uint64_t>(payload.data());
    options_[number] = value;
    optionWrites_.emplace_back(number, value);
    // Called with this object's mutex held, so the notice must not ask this object for anything.
    DriverNotices::Instance().OptionWritten(number, value);
    return Answer(number, nullptr, 0, out, outSize, returned);
  }
  Violation("control request " + Number(number) + " of " + Number(inSize) + " bytes is no command or option");
  return kHResultInvalidArgument;
}

void DriverControl::OnLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set only when absent: a value given before loading wins, and loading again without a reset
  // keeps the first time.
  if (options_.count(152) == 0) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    options_[152] = FileTimeValue(now);
  }
  DriverNotices::Instance().Loaded();
  ReadStoredImage();
}

// The real driver starts from the image the kit left enciphered in "sxpr", under the key the
// kit enciphers it with unless a test gave another.
void DriverControl::ReadStoredImage() {
  // The value is read in two calls, first for its size and then for its bytes. When it is missing,
  // empty or unreadable, the image kept so far stays as it is.
  uint32_t type = 0;
  uint32_t size = 0;
  const char16_t* key = u"SYSTEM\\CurrentControlSet\\Services\\sxflt\\Parameters";
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, key, u"sxpr", Platform::kRrfRtRegBinary, &type, nullptr,
                             &size) != 0 ||
      size == 0) {
    return;
  }
  std::vector<uint8_t> sealed(size);
  if (Platform::RegGetValueW(Platform::kHKeyLocalMachine, key, u"sxpr", Platform::kRrfRtRegBinary, &type,
                             sealed.data(), &size) != 0) {
    return;
  }
  // The second call reports the length it really read, which may be less than the first one's if
  // the value changed in between.
  sealed.resize(size);
  // EVP decryption may need up to one 16-byte block of room beyond its input.
  std::vector<uint8_t> image(sealed.size() + 16);
  const uint8_t iv[16] = {};
  int out = 0;
  int last = 0;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const std::array<uint8_t, 16> imageKey = imageKey_.value_or(StoredImageKey());
  // The final step writes after what the update produced and checks the padding, which is where a
  // wrong key usually shows. Of 48 sealed bytes the update gives 32 and the final step 0 to 15
  // more, so the image is cut to the sum of both.
  if (context == nullptr || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, imageKey.data(), iv) != 1 ||
      EVP_DecryptUpdate(context.get(), image.data(), &out, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), image.data() + out, &last) != 1) {
    Violation("the stored persistent image does not decipher");
    return;
  }
  image.resize(static_cast<size_t>(out + last));
  // Passed on before the move, which would leave nothing to read.
  DriverConditions::Instance().ImageAccepted(image.data(), image.size());
  persistent_ = std::move(image);
}

// Takes effect at the next OnLoad; an image already deciphered stays.
void DriverControl::SetImageKey(const std::array<uint8_t, 16>& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  imageKey_ = key;
}

// Returns to version 1.167 and forgets everything scripted, received and logged, the conditions in
// DriverConditions included. It does not load again, so option 152 and the stored image come back
// only with the next OnLoad.
void DriverControl::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  major_ = 1;
  minor_ = 167;
  options_.clear();
  canned_.clear();
  hooks_.clear();
  scanObjects_.clear();
  scanFiles_.clear();
  lists_.clear();
  commands_.clear();
  optionWrites_.clear();
  notices_.clear();
  blocks_.clear();
  persistent_.reset();
  DriverConditions::Instance().Reset();
  imageKey_.reset();
  data_.reset();
  fileHandles_.clear();
  // Only the list is forgotten; handles still open are not closed.
  issued_.clear();
}

void DriverControl::SetVersion(uint32_t major, uint32_t minor) {
  std::lock_guard<std::mutex> lock(mutex_);
  major_ = major;
  minor_ = minor;
}

// Changes the value the kit will read without logging a write or sending the notice, which only
// the kit's own writes do.
void DriverControl::SetOption(uint32_t number, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_[number] = value;
}

uint64_t DriverControl::Option(uint32_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = options_.find(number);
  return it == options_.end() ? 0 : it->second;
}

// Scripts and failures share one slot per command, so a later call to either replaces what is left
// of an earlier one.
void DriverControl::SetAnswer(uint32_t command, std::vector<uint8_t> payload, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_[command] = Canned{std::move(payload), 0, count};
}

// A hook runs at each request of its command until an empty function removes it or Reset does.
void DriverControl::SetHook(uint32_t command, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hook) {
    hooks_[command] = std::move(hook);
  } else {
    hooks_.erase(command);
  }
}

void DriverControl::FailCommand(uint32_t command, HRESULT hresult, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_[command] = Canned{std::nullopt, hresult, count};
}

void DriverControl::AddScanObject(const std::array<uint8_t, 16>& id, std::u16string name, std::u16string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  scanObjects_[id] = ScanObject{std::move(name), std::move(path)};
}

void DriverControl::AddScanFile(int64_t scanId, std::u16string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  scanFiles_[scanId] = std::move(path);
}

// Records go out in the order queued, and only the list commands 150, 151, 164 and 165 read them.
void DriverControl::QueueListRecord(uint32_t command, std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> lock(mutex_);
  lists_[command].push_back(std::move(record));
}

std::vector<DriverEmulator::Command> DriverControl::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::pair<uint32_t, uint64_t>> DriverControl::OptionWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return optionWrites_;
}

std::vector<DriverEmulator::BackgroundNotice> DriverControl::BackgroundNotices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

std::vector<DriverEmulator::ProcessBlock> DriverControl::Blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DriverEmulator::ProcessBlock> blocks;
  for (const auto& entry : blocks_) blocks.push_back(entry.second);
  return blocks;
}

std::optional<std::vector<uint8_t>> DriverControl::PersistentImage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return persistent_;
}

std::optional<std::vector<uint8_t>> DriverControl::SentData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

std::vector<std::pair<uint64_t, uint32_t>> DriverControl::SentFileHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileHandles_;
}

// Handles are never taken off the list when closed; each call asks the system again, so the count
// falls as the kit closes them.
size_t DriverControl::OpenIssuedHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(issued_.begin(), issued_.end(), IssuedAndOpen));
}

std::vector<HANDLE> DriverControl::IssuedHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HANDLE> open;
  for (HANDLE handle : issued_) {
    if (IssuedAndOpen(handle)) open.push_back(handle);
  }
  return open;
}

// Clears only what was recorded. Options, blocks, the image, scripts, hooks and the issued handles
// stay, so a test can drop the traffic of its setup and keep the state it built.
void DriverControl::ClearLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
  optionWrites_.clear();
  notices_.clear();
  fileHandles_.clear();
}

}  // namespace Platform::Emu
