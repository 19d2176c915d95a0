/*
 * Hands the Filter Manager calls to the one emulated driver, after refusing null names and a null
 * port pointer. The port that Connect gives out is what the send, get and reply calls take.
 * FilterGetDosName leaves the driver aside and looks the volume up among the emulated ones.
 * Failures are returned as HRESULTs, and nothing here sets the last error itself.
 */
#include "platform/FilterManager.h"

#include <string_view>

#include "platform/LastError.h"
#include "platform/emu/FilterDriver.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"

namespace Platform {
namespace {

// A string view built from a null pointer is undefined, so null becomes an empty view.
std::u16string_view View(const char16_t* text) { return text == nullptr ? std::u16string_view() : text; }

}  // namespace

HRESULT FilterLoad(const char16_t* driverName) {
  if (driverName == nullptr) return kHResultInvalidArgument;
  return Emu::FilterDriver::Instance().Load(driverName);
}

HRESULT FilterConnectCommunicationPort(const char16_t* portName, uint32_t /*options*/, const void* /*context*/,
                                       uint16_t /*contextSize*/, void* /*security*/, HANDLE* port) {
  if (portName == nullptr || port == nullptr) return kHResultInvalidArgument;
  return Emu::FilterDriver::Instance().Connect(portName, port);
}

HRESULT FilterSendMessage(HANDLE port, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                          uint32_t* returned) {
  return Emu::FilterDriver::Instance().Send(port, in, inSize, out, outSize, returned);
}

HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, uint32_t size, OVERLAPPED* overlapped) {
  return Emu::FilterDriver::Instance().GetMessage(port, buffer, size, overlapped);
}

HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* reply, uint32_t size) {
  return Emu::FilterDriver::Instance().Reply(port, reply, size);
}

HRESULT FilterGetDosName(const char16_t* volumeName, char16_t* dosName, uint32_t dosNameChars) {
  const std::u16string_view name = View(volumeName);
  if (name.empty() || dosName == nullptr) return kHResultInvalidArgument;
  Emu::Volumes& volumes = Emu::Volumes::Instance();
  std::shared_ptr<Emu::Volume> volume = volumes.ByDevice(name);
  if (!volume) {
    const size_t open = name.find(u'{');
    const size_t close = name.find(u'}');
    if (open != std::u16string_view::npos && close != std::u16string_view::npos && close > open) {
      // Both braces are kept: in "\\?\Volume{...}\" they stand at 10 and 47, which gives 47 - 10 +
      // 1 = 38 characters.
      volume = volumes.ByGuid(name.substr(open, close - open + 1));
    }
  }
  // Tested before the buffer size, so an unknown volume is reported even for a short buffer.
  if (!volume || volume->Config().driveLetter == 0) return HResultFromWin32(kErrorFileNotFound);
  // Letter, colon and terminator need 3 characters; with 2 nothing is written.
  if (dosNameChars < 3) return HResultFromWin32(kErrorInsufficientBuffer);
  dosName[0] = volume->Config().driveLetter;
  dosName[1] = u':';
  dosName[2] = 0;
  return 0;
}

}  // namespace Platform
