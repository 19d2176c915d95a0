#pragma once
// Parameter values for one execution of a prepared statement. A list is bound in order to the
// statement's parameters 1, 2, 3 ... (Statement::BindAll), whether the statement runs at once or
// later on the batched writer.
#include <cstdint>

namespace Z::DBSQLite {

// What a parameter holds and the SQLite call that binds it.
enum BindKind : uint32_t {
  kBindNull = 0,    // sqlite3_bind_null
  kBindInt64 = 1,   // sqlite3_bind_int64
  kBindDouble = 2,  // sqlite3_bind_double
  kBindText = 3,    // sqlite3_bind_text, length in bytes
  kBindText16 = 4,  // sqlite3_bind_text16, length in UTF-16 code units
  kBindBlob = 5,    // sqlite3_bind_blob, length in bytes
  kBindInt32 = 6,   // sqlite3_bind_int
};

// Who keeps a text or blob alive.
enum CopyMode : uint32_t {
  kCopyStatic = 1,     // the caller, until the statement is done with it
  kCopyTransient = 2,  // SQLite copies it while binding
  kCopyOwned = 3,      // SQLite takes it over and frees it with the parameter's destructor
};

// A text length that means "up to the terminating zero".
inline constexpr uint64_t kToTerminator = ~uint64_t{0};

using ValueDestructor = void (*)(void* value);

struct BindParam {
  uint32_t kind = kBindNull;
  uint32_t copyMode = kCopyTransient;  // kinds 3, 4 and 5 only
  ValueDestructor destructor = nullptr;  // with kCopyOwned
  union Value {
    int64_t int64;
    double real;
    int32_t int32;
    const void* pointer;  // kinds 3, 4 and 5
  } value{};
  uint64_t length = 0;  // kinds 3, 4 and 5; only the low 32 bits are used

  static BindParam Null() { return BindParam{}; }
  static BindParam Int64(int64_t v) { return Scalar(kBindInt64, {.int64 = v}); }
  static BindParam Double(double v) { return Scalar(kBindDouble, {.real = v}); }
  static BindParam Int32(int32_t v) { return Scalar(kBindInt32, {.int32 = v}); }
  static BindParam Text(const char* text, uint64_t bytes, uint32_t mode,
                        ValueDestructor destructor = nullptr) {
    return Bytes(kBindText, text, bytes, mode, destructor);
  }
  static BindParam Text16(const char16_t* text, uint64_t units, uint32_t mode,
                          ValueDestructor destructor = nullptr) {
    return Bytes(kBindText16, text, units, mode, destructor);
  }
  static BindParam Blob(const void* bytes, uint64_t size, uint32_t mode,
                        ValueDestructor destructor = nullptr) {
    return Bytes(kBindBlob, bytes, size, mode, destructor);
  }

 private:
  static BindParam Scalar(uint32_t kind, Value value) {
    BindParam param;
    param.kind = kind;
    param.value = value;
    return param;
  }
  static BindParam Bytes(uint32_t kind, const void* pointer, uint64_t length, uint32_t mode,
                         ValueDestructor destructor) {
    BindParam param;
    param.kind = kind;
    param.copyMode = mode;
    param.destructor = destructor;
    param.value.pointer = pointer;
    param.length = length;
    return param;
  }
};

// The ordered values of one execution. Lists live on the database heap: make them with New (or
// the writer's NewBindParams) and end them with Free, which also frees every value still owned
// by the list. The first few values sit inside the list, so a typical list costs one block.
class BindParams {
 public:
  static constexpr uint64_t kInlineValues = 4;

  // An empty list, or null when memory runs out.
  static BindParams* New();
  // Calls the destructor of each text or blob that the list still owns (kCopyOwned, pointer
  // and destructor set), then frees the list. Null is ignored.
  static void Free(BindParams* list);

  // Appends a value. 0, or 22 when the list cannot grow (an owned value then stays the caller's).
  uint32_t Add(const BindParam& param);
  // Copy a terminated text with its terminator onto the database heap and append it as an owned
  // value (kind 3 with its length in bytes, kind 4 with its length in code units). 0; 16 for a
  // null text; 22 when there is no memory for the copy or the list.
  uint32_t AddText(const char* text);
  uint32_t AddText16(const char16_t* text);
  // Copies `size` bytes onto the database heap and appends them as an owned blob. 0; 16 for
  // null bytes of a non-zero size; 22 when there is no memory.
  uint32_t AddBlob(const void* bytes, uint64_t size);

  // Frees the values the list still owns and empties it, keeping its room for reuse.
  void Clear();

  uint64_t Size() const { return size_; }
  // Values the list holds before it must grow; kInlineValues until it outgrew its own room.
  uint64_t Capacity() const { return capacity_; }
  BindParam& operator[](uint64_t index) { return data_[index]; }
  const BindParam& operator[](uint64_t index) const { return data_[index]; }
  BindParam* begin() { return data_; }
  BindParam* end() { return data_ + size_; }

 private:
  BindParams() = default;
  ~BindParams();
  BindParams(const BindParams&) = delete;
  BindParams& operator=(const BindParams&) = delete;

  BindParam inline_[kInlineValues];
  BindParam* data_ = inline_;
  uint64_t size_ = 0;
  uint64_t capacity_ = kInlineValues;
};

}  // namespace Z::DBSQLite
