#pragma once
#include <atomic>
#include <cstdint>

#include "platform/Handle.h"
#include "process/IImage.h"
#include "sdk/Object.h"

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::Process {
class Internal;
}  // namespace Z::Process

namespace Z::Image {

// The classes of the image's inner objects, in their order (process/Image.cpp).
template <typename... Inner>
struct InnerClasses;

// The image object: a small outer object that answers IImage itself and carries ten inner
// objects, made with it in a fixed order that is also the order interface searches take: the
// properties, the start information, the five layer facades (high priority, integrator, low
// priority, persistent, SDK), the rule store, the custom data and the internal state. The
// facades are linked to the rule store once all are made. Every reference taken on any of
// their interfaces counts on the image, which holds the only reference of each. The inner
// objects usually live in the image's own block, behind it.
//
// The file side: openings are counted; the first opens the file by one of three roads (a
// section from the driver, a file handle from the driver, or the image's own open), the first
// reader maps it, and the last Close releases handles, view and impersonation. No lock: one
// thread at a time opens, maps or closes one image, and an impersonation belongs to the thread
// that opened the file.
class Image final : public Object<Image, IImage> {
 public:
  static constexpr const char* kClassId = "Z.Image.Image";

  // A closed image with its inner objects and one reference, aggregated into `outer` when given;
  // null when the image itself cannot be allocated. An inner object that cannot be made is left
  // out, and the image does not answer its interfaces.
  static IObject* Create(IObject* outer);

  uint32_t Open(uint64_t flags) override;
  uint32_t Close() override { return Close(false); }
  bool IsOpen() override { return file_ != nullptr || fileMap_ != nullptr; }
  const uint8_t* GetData() override;
  uint64_t GetSize() override;
  Platform::HANDLE GetHandle() override;
  const WChar* GetFirstString() override;
  const WChar* GetSecondString() override;
  uint32_t SetObjectManager(IObjectManager* manager) override;

 private:
  friend class Object<Image, IImage>;

  // The road by which an opening reached the file.
  enum class Road { kNone, kSection, kDriverFile, kUserMode };

  // The inner objects are made in `room`, behind the image in its block, or each in a block of
  // its own when it is null.
  explicit Image(void* room);
  ~Image() override;

  template <typename... Inner>
  void AggregateInPlace(void* room, InnerClasses<Inner...>, IObject** made);

  Props::IProps* FindProps() const;
  Road OpenByDriver(const Props::IProps* props, const char* path, uint32_t& status);
  void LogOpened(Road road, uint32_t count, const Props::IProps* props, const char* path);
  uint32_t Close(bool force);
  void ReleaseFile(const Props::IProps* props);
  uint32_t OpenSection(int64_t scanId, uint64_t fileSize);
  uint32_t CreateHandle(int64_t scanId, Platform::HANDLE* handle);
  uint32_t OpenFileKM(int64_t scanId);
  uint32_t OpenFileUM(const Props::IProps* props);
  uint32_t OpenFile(const char* path);
  void Impersonate(const Props::IProps* props, const char* ntPath, const char* path);
  void EndImpersonation();
  uint32_t Initialize();
  // Asks the driver for a section (162) or a handle (158) of the file it knows by the scan id.
  uint32_t QueryDriver(uint32_t command, int64_t scanId, uint8_t (&reply)[32]);
  bool HoldsAnything() const;

  std::atomic<uint32_t> openCount_{0};
  bool impersonating_ = false;
  Platform::HANDLE token_ = nullptr;
  Platform::HANDLE process_ = nullptr;
  bool open_ = false;
  Platform::HANDLE fileMap_ = nullptr;
  bool handleRequested_ = false;
  Platform::HANDLE file_ = nullptr;
  bool initialized_ = false;
  uint64_t mapSize_ = 0;
  const uint8_t* mapData_ = nullptr;
  IObjectManager* objectManager_ = nullptr;
  uint64_t flags_ = 0;
  // Two of the inner objects, as the constructor made them (null when one could not be made).
  Props::IProps* props_ = nullptr;
  Process::Internal* internal_ = nullptr;
};

}  // namespace Z::Image
