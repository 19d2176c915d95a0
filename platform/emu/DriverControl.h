#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Handle.h"
#include "platform/emu/DriverEmulator.h"

// The emulated driver's control port: the requests the kit sends on "\SXScanControlPort" and
// what the driver answers, keeps and checks. Every request is answered on the caller's thread
// under this object's own lock, which is never held while anything else is awaited.
namespace Platform::Emu {

class FilterDriver;

class DriverControl {
 public:
  using HRESULT = int32_t;

  explicit DriverControl(FilterDriver& driver) : driver_(driver) {}

  // One request: `in` holds the 16-byte header and the payload; the answer (its own 16-byte
  // header first) goes to `out`, and `returned` tells its bytes.
  HRESULT Handle(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize, uint32_t* returned);

  void OnLoad();
  void Reset();

  void SetVersion(uint32_t major, uint32_t minor);
  void SetOption(uint32_t number, uint64_t value);
  uint64_t Option(uint32_t number) const;
  void SetAnswer(uint32_t command, std::vector<uint8_t> payload, uint64_t count);
  void SetHook(uint32_t command, std::function<void()> hook);
  void FailCommand(uint32_t command, HRESULT hresult, uint64_t count);
  void AddScanObject(const std::array<uint8_t, 16>& id, std::u16string name, std::u16string path);
  void AddScanFile(int64_t scanId, std::u16string path);
  void QueueListRecord(uint32_t command, std::vector<uint8_t> record);
  void SetImageKey(const std::array<uint8_t, 16>& key);

  std::vector<DriverEmulator::Command> Commands() const;
  std::vector<std::pair<uint32_t, uint64_t>> OptionWrites() const;
  std::vector<DriverEmulator::BackgroundNotice> BackgroundNotices() const;
  std::vector<DriverEmulator::ProcessBlock> Blocks() const;
  std::optional<std::vector<uint8_t>> PersistentImage() const;
  std::optional<std::vector<uint8_t>> SentData() const;
  std::vector<std::pair<uint64_t, uint32_t>> SentFileHandles() const;
  size_t OpenIssuedHandles() const;
  std::vector<HANDLE> IssuedHandles() const;
  void ClearLogs();

 private:
  struct Canned {
    std::optional<std::vector<uint8_t>> answer;
    HRESULT failure = 0;
    uint64_t count = 0;
  };
  struct ScanObject {
    std::u16string name;
    std::u16string path;
  };

  // Each answers one command with the lock held; `payload` follows the request header.
  HRESULT Version(uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT ScanObjectName(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT ScanObjectHandle(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT ScanFileHandle(uint32_t command, const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize,
                         uint32_t* returned);
  HRESULT FileHandle(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize, uint32_t* returned);
  // Takes the lock itself: it reads the file without it.
  std::optional<HRESULT> FileInfo(uint32_t command, const std::vector<uint8_t>& payload, uint32_t inSize,
                                  uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT List(uint32_t command, uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT ProcessBlockRequest(uint32_t command, const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize,
                              uint32_t* returned);
  HRESULT Persistent(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize, uint32_t* returned);
  void ReadStoredImage();
  HRESULT Data(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT Background(const std::vector<uint8_t>& payload, uint8_t* out, uint32_t outSize, uint32_t* returned);
  HRESULT OptionRequest(uint32_t number, uint32_t inSize, const std::vector<uint8_t>& payload, uint8_t* out,
                        uint32_t outSize, uint32_t* returned);
  // Writes the answer header and payload into what fits; 0x800700EA when not all of it does.
  static HRESULT Answer(uint32_t command, const uint8_t* payload, uint32_t size, uint8_t* out, uint32_t outSize,
                        uint32_t* returned);
  void Violation(std::string text);

  FilterDriver& driver_;
  mutable std::mutex mutex_;
  uint32_t major_ = 1;
  uint32_t minor_ = 167;
  std::map<uint32_t, uint64_t> options_;
  std::map<uint32_t, Canned> canned_;
  std::map<uint32_t, std::function<void()>> hooks_;
  std::map<std::array<uint8_t, 16>, ScanObject> scanObjects_;
  std::map<int64_t, std::u16string> scanFiles_;
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> lists_;
  std::vector<DriverEmulator::Command> commands_;
  std::vector<std::pair<uint32_t, uint64_t>> optionWrites_;
  std::vector<DriverEmulator::BackgroundNotice> notices_;
  std::map<std::pair<uint32_t, uint64_t>, DriverEmulator::ProcessBlock> blocks_;
  std::optional<std::vector<uint8_t>> persistent_;
  std::optional<std::array<uint8_t, 16>> imageKey_;
  std::optional<std::vector<uint8_t>> data_;
  std::vector<std::pair<uint64_t, uint32_t>> fileHandles_;
  std::vector<HANDLE> issued_;
};

// CRC-32 (reflected, polynomial 0xEDB88320), continued from `crc`: what the driver recomputes
// over persistent images and policy blocks.
uint32_t DriverCrc32(const void* data, size_t size, uint32_t crc = 0);
// The content key of a per-process policy block (format 3), recomputed from its totals and its
// condition records; false when the block is not laid out soundly.
bool PolicyBlockKey(const uint8_t* block, size_t size, uint32_t* key);

}  // namespace Platform::Emu
