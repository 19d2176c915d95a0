#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "platform/IoCompletion.h"

// The Filter Manager's user-mode library in the shape of the Windows calls: the kit loads its
// minifilter, connects to the driver's communication ports, reads the driver's messages with
// overlapped requests, answers them, and sends requests on the control port. Every call
// returns an HRESULT. On this machine the driver is the emulator of platform/emu/DriverEmulator.h.
namespace Platform {

using HRESULT = int32_t;

constexpr HRESULT HResultFromWin32(uint32_t error) {
  return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

inline constexpr HRESULT kHResultInvalidArgument = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kHResultIoPending = HResultFromWin32(997);
inline constexpr HRESULT kHResultServiceAlreadyRunning = HResultFromWin32(1056);
// A reply to a message the driver no longer waits for.
inline constexpr HRESULT kHResultNoWaiterForReply = static_cast<HRESULT>(0x801F0020u);

// The head of a message as the library hands it out; the driver's bytes follow from byte 16.
struct FILTER_MESSAGE_HEADER {
  uint32_t ReplyLength;
  uint64_t MessageId;
};
static_assert(sizeof(FILTER_MESSAGE_HEADER) == 16);

// The head of a reply; the answer's own bytes follow from byte 16.
struct FILTER_REPLY_HEADER {
  int32_t Status;
  uint64_t MessageId;
};
static_assert(sizeof(FILTER_REPLY_HEADER) == 16);

// 0, 0x80070420 when the driver runs already, 0x80070002 for another driver name.
HRESULT FilterLoad(const char16_t* driverName);
// One of the driver's ports by name ("\SXScanControlPort", ...): 0x80070002 for a name the
// driver does not offer or while it is not loaded. Options, context and security are unused.
HRESULT FilterConnectCommunicationPort(const char16_t* portName, uint32_t options, const void* context,
                                       uint16_t contextSize, void* security, HANDLE* port);
// A request on the control port, answered on the caller's thread. 0x80070006 for a port the
// driver dropped or that is not open.
HRESULT FilterSendMessage(HANDLE port, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                          uint32_t* returned);
// Overlapped only: pends (0x800703E5) until the driver delivers a message into the buffer
// (header, then the driver's bytes). 0x80070006 once the port is dropped or closed.
HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, uint32_t size, OVERLAPPED* overlapped);
// The answer to the message whose id the header carries: 0x801F0020 when the driver waits for
// no answer to it, 0x80070006 for a dropped or closed port.
HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* reply, uint32_t size);
// "C:" for a volume's device name ("\Device\HarddiskVolume3") or GUID name; 0x8007007A when
// the buffer cannot hold it with its terminator, 0x80070002 for an unknown volume or one
// without a letter.
HRESULT FilterGetDosName(const char16_t* volumeName, char16_t* dosName, uint32_t dosNameChars);

}  // namespace Platform
