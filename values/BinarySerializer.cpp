#include "values/BinarySerializer.h"

#include <bit>
#include <cstring>

#include "cx/DynMemPool.h"
#include "cx/ProcessHeap.h"
#include "cx/SaveFile.h"
#include "cx/WideString.h"
#include "cx/Wpp.h"
#include "sdk/FileInputStream.h"
#include "sdk/StreamPath.h"
#include "sdk/ZMem.h"
#include "values/PropAccess.h"

namespace Z::Props {
namespace {

// Element blocks and UTF-16 units are copied as they lie in memory, which is the stored order
// only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the binary form is little endian");

// Where an empty blob or array read from the data points: setters refuse a blob without data.
const uint8_t kNoBytes[1] = {0};

// The stored size of a text (code 14, 15) or blob (16) item: length field, bytes, terminator.
uint64_t ItemSize(uint32_t code, uint16_t length) {
  if (code == kTypeString) return 2 + static_cast<uint64_t>(length) + 1;
  if (code == kTypeWString) return 2 + 2 * static_cast<uint64_t>(length) + 2;
  return 2 + static_cast<uint64_t>(length);
}

// The bytes of an item's units without the length field and terminator.
uint64_t ItemBytes(uint32_t code, uint16_t length) {
  return code == kTypeWString ? 2 * static_cast<uint64_t>(length) : length;
}

// The bytes a property's value takes in the data.
uint64_t ValueSize(uint32_t code, const View* value) {
  if (IsScalarType(code)) return ScalarWidth(code);
  if (code <= kTypeBlob) return ItemSize(code, value->length);
  if (code < kTypeStringArray) return 2 + static_cast<uint64_t>(value->length) * ElementWidth(code);
  uint64_t size = 2;
  for (uint16_t i = 0; i < value->length; ++i) size += ItemSize(code - kArrayOffset, value->Items()[i].length);
  return size;
}

// Fills a record whose room is already reserved.
class RecordWriter {
 public:
  explicit RecordWriter(uint8_t* at) : at_(at) {}
  void U8(uint8_t value) { *at_++ = value; }
  void U16(uint16_t value) {
    U8(static_cast<uint8_t>(value));
    U8(static_cast<uint8_t>(value >> 8));
  }
  void Bytes(const void* data, uint64_t size) {
    if (size == 0) return;
    std::memcpy(at_, data, size);
    at_ += size;
  }
  void Zeros(uint32_t count) {
    std::memset(at_, 0, count);
    at_ += count;
  }
  // A text or blob item in the form of its code.
  void Item(uint32_t code, const View& item) {
    U16(item.length);
    Bytes(item.data, ItemBytes(code, item.length));
    if (code == kTypeString) Zeros(1);
    if (code == kTypeWString) Zeros(2);
  }

 private:
  uint8_t* at_;
};

// Appends one record; false when the buffer cannot take it.
bool AppendRecord(CX::Util::DynMemPool& pool, const IProp* prop, uint32_t code, uint16_t id) {
  const View* value = IsScalarType(code) ? &kEmptyView : CountedView(prop, code);
  const uint64_t size = 4 + ValueSize(code, value);
  const uint64_t offset = pool.GetSize();
  if (!pool.Grow(size).IsOk()) return false;
  RecordWriter out(pool.GetData() + offset);
  out.U8(static_cast<uint8_t>(code));
  out.U8(prop->GetFlag());
  out.U16(id);
  if (IsScalarType(code)) {
    const uint64_t bits = ScalarBits(prop, code);
    out.Bytes(&bits, ScalarWidth(code));
  } else if (code <= kTypeBlob) {
    out.Item(code, *value);
  } else if (code < kTypeStringArray) {
    out.U16(value->length);
    out.Bytes(value->data, static_cast<uint64_t>(value->length) * ElementWidth(code));
  } else {
    out.U16(value->length);
    for (uint16_t i = 0; i < value->length; ++i) out.Item(code - kArrayOffset, value->Items()[i]);
  }
  return true;
}

// The data being read, field by field: a field that starts past the end gives 4, one that
// starts but does not fit gives 11.
class Cursor {
 public:
  Cursor(const void* data, uint64_t size) : at_(static_cast<const uint8_t*>(data)), left_(size) {}

  bool AtEnd() const { return left_ == 0; }
  const uint8_t* Position() const { return at_; }

  uint32_t Take(uint64_t size, const uint8_t*& field) {
    if (size == 0) {
      field = kNoBytes;
      return 0;
    }
    if (left_ == 0) return 4;
    if (left_ < size) return 11;
    field = at_;
    at_ += size;
    left_ -= size;
    return 0;
  }
  uint32_t U8(uint8_t& value) {
    const uint8_t* field = nullptr;
    const uint32_t status = Take(1, field);
    if (status == 0) value = field[0];
    return status;
  }
  uint32_t U16(uint16_t& value) {
    const uint8_t* field = nullptr;
    const uint32_t status = Take(2, field);
    if (status == 0) value = static_cast<uint16_t>(field[0] | field[1] << 8);
    return status;
  }

 private:
  const uint8_t* at_;
  uint64_t left_;
};

// Temporary blocks of one record on the property-data heap, freed when the record is done.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() {
    for (uint32_t i = 0; i < count_; ++i) ZMem::Free(ZMem::kProps, blocks_[i]);
    if (blocks_ != inlineBlocks_) ZMem::Free(ZMem::kProps, blocks_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // A block of `size` bytes, or null without memory.
  void* Take(uint64_t size) {
    if (count_ == capacity_ && !Widen()) return nullptr;
    void* block = ZMem::Allocate(ZMem::kProps, size);
    if (block != nullptr) blocks_[count_++] = block;
    return block;
  }
  // The field itself when its units are aligned, else an aligned copy; null without memory.
  const void* Aligned(const uint8_t* field, uint64_t size, uint32_t width) {
    if (size == 0 || width <= 1 || reinterpret_cast<uintptr_t>(field) % width == 0) return field;
    void* copy = Take(size);
    if (copy != nullptr) std::memcpy(copy, field, size);
    return copy;
  }

 private:
  bool Widen() {
    const uint32_t capacity = capacity_ * 2;
    auto* blocks = static_cast<void**>(ZMem::Allocate(ZMem::kProps, capacity * sizeof(void*)));
    if (blocks == nullptr) return false;
    std::memcpy(blocks, blocks_, count_ * sizeof(void*));
    if (blocks_ != inlineBlocks_) ZMem::Free(ZMem::kProps, blocks_);
    blocks_ = blocks;
    capacity_ = capacity;
    return true;
  }

  void* inlineBlocks_[4] = {};
  void** blocks_ = inlineBlocks_;
  uint32_t count_ = 0;
  uint32_t capacity_ = 4;
};

// Reads one text or blob item of `code` into a view; the units stay in the data when aligned.
uint32_t ReadItem(Cursor& cursor, Scratch& scratch, uint32_t code, View& item) {
  uint16_t length = 0;
  uint32_t status = cursor.U16(length);
  if (status != 0) return status;
  const uint8_t* field = nullptr;
  status = cursor.Take(ItemSize(code, length) - 2, field);
  if (status != 0) return status;
  const void* units = scratch.Aligned(field, ItemBytes(code, length), code == kTypeWString ? 2 : 1);
  if (units == nullptr) return 22;
  item = View{length, units};
  return 0;
}

// Reads the value of a record and, when its name is known, sets it. An unknown name still
// reads the value, so that the next record is found.
uint32_t ReadValue(Cursor& cursor, IProps* collection, const char* name, uint16_t length, uint32_t code) {
  const uint8_t* field = nullptr;
  uint32_t status = 0;
  if (IsScalarType(code)) {
    status = cursor.Take(ScalarWidth(code), field);
    if (status != 0 || name == nullptr) return status;
    return SetScalarBits(collection, name, length, code, field);
  }
  Scratch scratch;
  if (code <= kTypeBlob) {
    View item{0, nullptr};
    status = ReadItem(cursor, scratch, code, item);
    if (status != 0 || name == nullptr) return status;
    return SetCountedValue(collection, name, length, code, item.data, item.length);
  }
  uint16_t count = 0;
  status = cursor.U16(count);
  if (status != 0) return status;
  if (code < kTypeStringArray) {
    const uint32_t width = ElementWidth(code);
    const uint64_t bytes = static_cast<uint64_t>(count) * width;
    status = cursor.Take(bytes, field);
    if (status != 0) return status;
    const void* elements = scratch.Aligned(field, bytes, width);
    if (elements == nullptr) return 22;
    return name == nullptr ? 0 : SetCountedValue(collection, name, length, code, elements, count);
  }
  View* items = nullptr;
  if (count != 0) {
    items = static_cast<View*>(scratch.Take(static_cast<uint64_t>(count) * sizeof(View)));
    if (items == nullptr) return 22;
  }
  for (uint16_t i = 0; i < count; ++i) {
    status = ReadItem(cursor, scratch, code - kArrayOffset, items[i]);
    if (status != 0) return status;
  }
  if (name == nullptr) return 0;
  const View all{count, items != nullptr ? static_cast<const void*>(items) : kNoBytes};
  return SetCountedValue(collection, name, length, code, all.data, all.length);
}

// A name of the dictionary in the counted form; false for one longer than a view holds.
bool NameLength(const char* name, uint16_t& length) {
  const size_t measured = strnlen(name, static_cast<size_t>(UINT16_MAX) + 1);
  if (measured > UINT16_MAX) return false;
  length = static_cast<uint16_t>(measured);
  return true;
}

}  // namespace

uint32_t BinarySerializer::WriteToMemory(const IProps* collection, IIDs* dictionary, uint8_t** data, uint64_t* size,
                                         bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) {
  const uint64_t count = collection->Count();
  if (count == 0) {
    *data = nullptr;
    *size = 0;
    return 0;
  }
  CX::Util::DynMemPool pool;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t status = 0;
    const char* name = collection->NameAt(i, &status);
    if (name == nullptr || status != 0) return status != 0 ? status : 3;
    if (IsSkippedName(name, skipNames, skipCount)) continue;
    const IProp* prop = collection->GetProp(name, &status);
    if (prop == nullptr || status != 0) return status != 0 ? status : 3;
    if (onlyFlagged && prop->GetFlag() == 0) continue;
    const uint32_t code = prop->GetType();
    if (!IsValidType(code)) return 16;
    uint16_t id = 0;
    const uint32_t named = dictionary->GetID(name, &id);
    if (named != 0) {
      // Left out: the rest of the collection is still worth storing.
      Wpp::Trace(Wpp::kAreaComponents, Wpp::kLevelInformation, BinaryTraceId::kPropertyLeftOut, name, named);
      continue;
    }
    if (!AppendRecord(pool, prop, code, id)) return 11;
  }
  *size = pool.GetSize();
  *data = pool.GetSize() != 0 ? pool.GetData() : nullptr;
  if (*data != nullptr) pool.Detach();
  return 0;
}

// Follows short writes; nothing to write is not a write.
uint32_t BinarySerializer::WriteToStream(const IProps* collection, IIDs* dictionary, IO::IOutputStream* stream,
                                         bool onlyFlagged, const char* const* skipNames, uint64_t skipCount) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint32_t status = WriteToMemory(collection, dictionary, &data, &size, onlyFlagged, skipNames, skipCount);
  if (status != 0) return status;
  uint64_t done = 0;
  while (done < size) {
    uint64_t written = 0;
    status = stream->Write(data + done, size - done, written);
    if (status != 0) break;
    if (written == 0 || written > size - done) {
      status = 11;
      break;
    }
    done += written;
  }
  FreeBuffer(data);
  return status;
}

// The data is complete before the file is touched, and the save path replaces the old file only
// once all of it is on the disk: a failed save leaves the file saved before.
uint32_t BinarySerializer::SaveToFile(const IProps* collection, IIDs* dictionary, const char16_t* path) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  const uint32_t status = WriteToMemory(collection, dictionary, &data, &size, true, nullptr, 0);
  if (status != 0) return status;
  const CX::Result saved = CX::IO::SaveFile(path, data, size);
  FreeBuffer(data);
  return saved.code;
}

uint32_t BinarySerializer::SaveToFile(const IProps* collection, IIDs* dictionary, const char* path) {
  Z::WString wide;
  try {
    IO::ToStreamPath(path, wide);
  } catch (...) {
    return 22;
  }
  return SaveToFile(collection, dictionary, wide.c_str());
}

uint32_t BinarySerializer::ReadFromMemory(IProps* collection, IIDs* dictionary, const void* data, uint64_t size) {
  Cursor cursor(data, size);
  while (!cursor.AtEnd()) {
    uint8_t code = 0;
    uint8_t flag = 0;
    uint16_t id = 0;
    (void)cursor.U8(code);
    uint32_t status = cursor.U8(flag);
    if (status == 0) status = cursor.U16(id);
    if (status != 0) return status;
    const char* name = nullptr;
    const uint32_t named = dictionary->GetName(id, &name);
    if (named != 0 || name == nullptr) {
      Wpp::Trace(Wpp::kAreaComponents, Wpp::kLevelInformation, BinaryTraceId::kRecordDropped, id, named);
      name = nullptr;
    }
    if (!IsValidType(code)) return 16;
    uint16_t length = 0;
    if (name != nullptr && !NameLength(name, length)) return 16;
    status = ReadValue(cursor, collection, name, length, code);
    if (status != 0) return status;
    if (name != nullptr) {
      status = collection->SetFlag(name, flag);
      if (status != 0) return status;
    }
  }
  return 0;
}

// Follows short reads until the stream's size has arrived; an empty stream reads nothing.
uint32_t BinarySerializer::ReadFromStream(IProps* collection, IIDs* dictionary, IO::IInputStream* stream) {
  uint64_t size = 0;
  uint32_t status = stream->GetSize(size);
  if (status != 0) return status;
  if (size == 0) return 0;
  auto* buffer = static_cast<uint8_t*>(ZMem::Allocate(ZMem::kProps, size));
  if (buffer == nullptr) return 22;
  uint64_t done = 0;
  while (done < size) {
    uint64_t read = 0;
    status = stream->Read(buffer + done, size - done, read);
    if (status == 4 || (status == 0 && (read == 0 || read > size - done))) {
      status = 12;
      break;
    }
    if (status != 0) break;
    done += read;
  }
  if (status == 0) status = ReadFromMemory(collection, dictionary, buffer, size);
  ZMem::Free(ZMem::kProps, buffer);
  return status;
}

uint32_t BinarySerializer::LoadFromFile(IProps* collection, IIDs* dictionary, const char16_t* path) {
  IO::FileInputStream* stream = IO::FileInputStream::Make(nullptr);
  if (stream == nullptr) return 22;
  uint32_t status = stream->Open(path);
  if (status == 0) status = ReadFromStream(collection, dictionary, stream);
  stream->Release();
  return status;
}

uint32_t BinarySerializer::LoadFromFile(IProps* collection, IIDs* dictionary, const char* path) {
  IO::FileInputStream* stream = IO::FileInputStream::Make(nullptr);
  if (stream == nullptr) return 22;
  uint32_t status = stream->OpenUTF8(path);
  if (status == 0) status = ReadFromStream(collection, dictionary, stream);
  stream->Release();
  return status;
}

uint32_t BinarySerializer::FreeBuffer(void* data) {
  CX::ProcessHeap::Free(data);
  return 0;
}

}  // namespace Z::Props
