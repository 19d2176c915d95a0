/*
 * Makes, locks and frees the records of the process table. Create builds a record on the process
 * heap with its count at one. LockShared and LockExclusive hand out the same object as a reader or
 * writer view; the view's Release then gives back that lock and one reference. Locking adds no
 * reference, so the caller must take one before it locks. Dropping the last reference runs the
 * destructor and frees the storage.
 */
#include "process/Process.h"

#include <new>

#include "diagnostics/IDebugManager.h"
#include "process/IAllRules.h"
#include "process/IImage.h"
#include "sdk/IObject.h"
#include "sdk/QueryInterface.h"
#include "sdk/ZMem.h"

namespace Z::Process {

Process* Process::Create(IObject* object, uint32_t pid, const char* puid, const char* path, int64_t startTime,
                         Debug::IManager* recorder) {
  void* storage = ZMem::Allocate(ZMem::kProcess, sizeof(Process));
  if (storage == nullptr) return nullptr;
  Process* record = nullptr;
  try {
    record = new (storage) Process(object, pid, puid, path, startTime, recorder);
  } catch (const std::bad_alloc&) {
    // The constructor takes the object's reference as its last step, so when copying a text throws
    // there is only storage to free.
    ZMem::Free(ZMem::kProcess, storage);
    return nullptr;
  }
  if (recorder != nullptr) (void)recorder->OnProcessRecord(object);
  return record;
}

Process::Process(IObject* object, uint32_t pid, const char* puid, const char* path, int64_t startTime,
                 Debug::IManager* recorder)
    : object_(object),
      pid_(pid),
      puid_(puid != nullptr ? puid : ""),
      path_(path != nullptr ? path : ""),
      startTime_(startTime),
      recorder_(recorder) {
  Platform::InitializeSRWLock(&lock_);
  if (object_ != nullptr) object_->AddRef();
}

// The image's file is closed for good with the record, whatever openings its users left.
Process::~Process() {
  if (object_ == nullptr) return;
  if (Image::IImage* image = QueryInterface<Image::IImage>(object_)) {
    (void)image->Close();
    image->Release();
  }
  object_->Release();
}

void Process::ReleaseReference() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~Process();
  ZMem::Free(ZMem::kProcess, this);
}

IReader* Process::LockShared() {
  Platform::AcquireSRWLockShared(&lock_);
  return this;
}

IWriter* Process::LockExclusive() {
  Platform::AcquireSRWLockExclusive(&lock_);
  return this;
}

void Process::ReleaseShared() {
  // The lock lies inside the record, so it is given back before the reference, whose drop may free
  // both.
  Platform::ReleaseSRWLockShared(&lock_);
  ReleaseReference();
}

void Process::ReleaseExclusive() {
  // Told while the lock is still exclusive, so no other writer can get in before the recorder has
  // seen the object.
  if (recorder_ != nullptr) (void)recorder_->OnProcessWritten(object_);
  Platform::ReleaseSRWLockExclusive(&lock_);
  ReleaseReference();
}

uint32_t Process::GetRuleDumpMode() {
  IAllRules* rules = QueryInterface<IAllRules>(object_);
  if (rules == nullptr) return 0;
  const uint32_t mode = rules->GetRulesDumpMode();
  rules->Release();
  return mode;
}

uint32_t Process::SetRuleDumpMode(uint32_t mode) {
  IAllRules* rules = QueryInterface<IAllRules>(object_);
  if (rules == nullptr) return 0;
  const uint32_t status = rules->SetRulesDumpMode(mode);
  rules->Release();
  return status;
}

}  // namespace Z::Process
