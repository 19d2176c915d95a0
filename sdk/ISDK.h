#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/PluginEntry.h"

namespace Z::SDK {

// The host's interface to the kit: start and stop, external plug-ins, handler registration,
// identity, file facts and the data folder.
class ISDK : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.SDK.ISDK";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The default plug-ins plus what the options add plus the host's entries, without a
  // configuration document.
  virtual uint32_t Start(const PluginEntry* entries, uint64_t count, const StartOptions* options) = 0;
  // Exactly the given entries; the data folder is left alone.
  virtual uint32_t StartList(const PluginEntry* entries, uint64_t count) = 0;
  virtual const PluginEntry* GetDefaultPlugins(uint64_t* count) = 0;
  // Starts are counted; the last Stop undoes the start.
  virtual uint32_t Stop() = 0;
  virtual bool IsStarted() = 0;

  // Plug-ins the host adds and removes while the SDK runs.
  virtual uint32_t AddExternalPlugin(IObject* plugin) = 0;
  virtual uint32_t RemoveExternalPlugin(const char* name) = 0;

  // Forwards to the operation hub; handlers are named by their object's name.
  virtual uint32_t RegisterProcessInterceptorHandler(const char* objectName) = 0;
  virtual uint32_t UnregisterProcessInterceptorHandler(const char* objectName) = 0;
  virtual uint32_t RegisterDLLInterceptorHandler(const char* objectName) = 0;
  virtual uint32_t UnregisterDLLInterceptorHandler(const char* objectName) = 0;

  // The machine and session identity; empty texts and 0 without the client-id service.
  virtual const char* GetSessionIDString() = 0;
  virtual const uint8_t* GetSessionID() = 0;
  virtual uint64_t GetSessionIDSize() = 0;
  virtual uint64_t GetBootTime() = 0;
  virtual const char* GetMachineIDString() = 0;
  virtual const uint8_t* GetMachineID() = 0;
  virtual uint64_t GetMachineIDSize() = 0;

  // MD5 (16 bytes) and SHA-256 (32 bytes) of a file, by FileHashAlgorithms bits.
  virtual uint32_t GetFileHash(const char* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) = 0;
  virtual uint32_t GetFileHash(const WChar* path, uint32_t algorithms, uint8_t* md5, uint8_t* sha256) = 0;
  // The signers' certificate thumbprints of a file: bit 0 SHA-1, bit 1 SHA-256.
  virtual uint32_t GetFileCertificateInfo(const char* path, uint32_t parts, ThumbprintList* sha1,
                                          uint64_t* sha1Total, ThumbprintList* sha256,
                                          uint64_t* sha256Total) = 0;
  virtual uint32_t GetFileCertificateInfo(const WChar* path, uint32_t parts, ThumbprintList* sha1,
                                          uint64_t* sha1Total, ThumbprintList* sha256,
                                          uint64_t* sha256Total) = 0;

  // Forwards to the operation hub, under the SDK lock.
  virtual uint32_t RegisterFilterHandler(const char* objectName, const char* filterName) = 0;
  virtual uint32_t UnregisterFilterHandler(const char* objectName, const char* filterName) = 0;
  virtual uint32_t RegisterNotificationHandler(const char* objectName, const char* filterName) = 0;
  virtual uint32_t UnregisterNotificationHandler(const char* objectName, const char* filterName) = 0;

  // Where components keep their files; valid while the SDK runs.
  virtual const WChar* GetDataFolder() = 0;
};

}  // namespace Z::SDK
