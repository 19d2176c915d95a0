/*
 * Walks a parsed value tree as a record source, holding a cursor on the current container and a
 * stack with one frame for each container entered. Reads go through Locate, which finds the field
 * and checks its kind; the value is then copied out, and Advance steps the top frame if the read
 * had no key. Enter and Leave move the cursor and the stack together, so the top frame describes
 * the container being read. Enter must open the root before its elements can be read without a
 * key, and End reports frames that were not left.
 */
#include "values/ValueSimpleBufferReader.h"

#include <cstring>
#include <new>

namespace Z {
namespace {

CX::Result Status(uint32_t code) { return CX::Result::Code(code); }

bool IsContainer(const IValue* value) { return value->IsObject() || value->IsArray(); }

// The count goes into the frame on entry. Only arrays consult it later, since members of an object
// are found by key.
int32_t ChildCount(const IValue* value) {
  return value->IsObject() ? value->MemberCount() : value->ArrayCount();
}

}  // namespace

ValueSimpleBufferReader::ValueSimpleBufferReader(const IValue* value) {
  // A constructor returns no status, so a null or scalar value just leaves root_ null, and later
  // calls test for that and answer 18.
  if (value != nullptr && IsContainer(value)) {
    root_ = value;
    current_ = value;
  }
}

CX::Result ValueSimpleBufferReader::Begin() {
  if (root_ == nullptr) return Status(18);
  // Dropping the frames along with the cursor lets a walk that was abandoned halfway start again
  // from the root.
  current_ = root_;
  while (!frames_.Empty()) frames_.Pop();
  return Status(0);
}

CX::Result ValueSimpleBufferReader::End() { return Status(frames_.Empty() ? 0 : 23); }

// Keyed fields are members of the current object and leave the frames alone; the others are
// the next element of the current array, whose frame is on top.
uint32_t ValueSimpleBufferReader::Locate(const char* key, ValueKind kind, const IValue*& field) {
  if (root_ == nullptr) return 18;
  if (key != nullptr) {
    if (!current_->IsObject()) return 17;
    if (!current_->HasMember(key)) return 3;
    field = current_->Member(key);
  } else {
    if (!current_->IsArray() || frames_.Empty()) return 17;
    const Frame& top = frames_.Top();
    // With two elements, next runs 0, 1 and then 2, where 2 >= 2 gives 31 before Element is asked
    // for an index past the end.
    if (top.next >= top.count) return 31;
    field = current_->Element(top.next);
  }
  // A mismatch returns before the caller reaches Advance, so the same element can be tried again
  // as another kind.
  return field->GetKind() == kind ? 0 : 17;
}

void ValueSimpleBufferReader::Advance(const char* key) {
  if (key == nullptr) ++frames_.Top().next;
}

template <typename T, typename Take>
CX::Result ValueSimpleBufferReader::ReadScalar(T& out, const char* key, ValueKind kind, Take take) {
  const IValue* field = nullptr;
  if (const uint32_t status = Locate(key, kind, field)) return Status(status);
  out = take(field);
  Advance(key);
  return Status(0);
}

template <typename T>
CX::Result ValueSimpleBufferReader::ReadInteger(T& out, const char* key) {
  // The cast keeps the low bits: 300 read as uint8_t arrives as 44, and -1 as uint64_t becomes the
  // largest value, both with status 0.
  return ReadScalar(out, key, ValueKind::Int, [](const IValue* field) { return static_cast<T>(field->GetInt(0)); });
}

CX::Result ValueSimpleBufferReader::ReadBool(bool& out, const char* key) {
  return ReadScalar(out, key, ValueKind::Bool, [](const IValue* field) { return field->GetBool(false); });
}

CX::Result ValueSimpleBufferReader::ReadInt8(int8_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadUInt8(uint8_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadInt16(int16_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadUInt16(uint16_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadInt32(int32_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadUInt32(uint32_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadInt64(int64_t& out, const char* key) { return ReadInteger(out, key); }
CX::Result ValueSimpleBufferReader::ReadUInt64(uint64_t& out, const char* key) { return ReadInteger(out, key); }

CX::Result ValueSimpleBufferReader::ReadFloat(float& out, const char* key) {
  // The field must be of kind Double; one of kind Int is refused with 17, not widened.
  return ReadScalar(out, key, ValueKind::Double,
                    [](const IValue* field) { return static_cast<float>(field->GetDouble(0)); });
}

CX::Result ValueSimpleBufferReader::ReadDouble(double& out, const char* key) {
  return ReadScalar(out, key, ValueKind::Double, [](const IValue* field) { return field->GetDouble(0); });
}

// The stored length counts, so a text with a NUL inside arrives whole.
CX::Result ValueSimpleBufferReader::ReadString(CX::String& out, const char* key) {
  const IValue* field = nullptr;
  if (const uint32_t status = Locate(key, ValueKind::String, field)) return Status(status);
  try {
    out.assign(field->GetString(""), field->GetStringLength(0));
  } catch (const std::bad_alloc&) {
    return Status(22);
  }
  // Stepping only after the copy has succeeded keeps the element readable after a 22.
  Advance(key);
  return Status(0);
}

CX::Result ValueSimpleBufferReader::ReadBlob(CX::SimpleBuffers::ByteVector& out, const char* key) {
  const IValue* field = nullptr;
  if (const uint32_t status = Locate(key, ValueKind::Binary, field)) return Status(status);
  const uint64_t size = field->GetBinarySize(0);
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return Status(22);
  }
  // An empty blob skips the copy, because memcpy must not be given a null pointer even for zero
  // bytes.
  if (size != 0) std::memcpy(out.data(), field->GetBinaryData(static_cast<const void*>(nullptr)), size);
  Advance(key);
  return Status(0);
}

// Neither reserved read is supported; the answer still tells a misplaced call from a placed one.
CX::Result ValueSimpleBufferReader::Reserved(const char* key) const {
  if (root_ == nullptr) return Status(18);
  // Only the container is checked, so a key that is absent from an object still gives 19.
  const bool placed = key != nullptr ? current_->IsObject() : current_->IsArray();
  return Status(placed ? 19 : 17);
}

CX::Result ValueSimpleBufferReader::ReadReserved1(void*, void*, void*, const char* key) { return Reserved(key); }
CX::Result ValueSimpleBufferReader::ReadReserved2(void*, const char* key) { return Reserved(key); }

// At the root (no frame open) only the root itself can be entered, without a key; below it the
// child is addressed like a field.
CX::Result ValueSimpleBufferReader::Enter(ValueKind kind, const char* key) {
  if (root_ == nullptr) return Status(18);
  if (frames_.Empty()) {
    if (key != nullptr || current_->GetKind() != kind) return Status(17);
    // The cursor already stands on the root, so only the frame is added.
    if (!frames_.Push(Frame{ChildCount(current_), 0})) return Status(22);
    return Status(0);
  }
  const IValue* child = nullptr;
  if (const uint32_t status = Locate(key, kind, child)) return Status(status);
  // The step must come before the push, while the top frame is still the parent's. Entering the
  // first of three elements turns the parent's {3, 0} into {3, 1}, so reading resumes at the
  // second after Leave. If the push fails, the step is taken back.
  Advance(key);
  if (!frames_.Push(Frame{ChildCount(child), 0})) {
    if (key == nullptr) --frames_.Top().next;
    return Status(22);
  }
  current_ = child;
  return Status(0);
}

CX::Result ValueSimpleBufferReader::Leave(ValueKind kind) {
  if (root_ == nullptr) return Status(18);
  // The kind check keeps LeaveArray from closing an object and the reverse. Children left unread
  // do not prevent leaving.
  if (current_->GetKind() != kind || frames_.Empty()) return Status(17);
  frames_.Pop();
  current_ = current_->GetParent();
  return Status(0);
}

CX::Result ValueSimpleBufferReader::EnterObject(const char* key) { return Enter(ValueKind::Object, key); }
CX::Result ValueSimpleBufferReader::LeaveObject() { return Leave(ValueKind::Object); }
CX::Result ValueSimpleBufferReader::EnterArray(const char* key) { return Enter(ValueKind::Array, key); }
CX::Result ValueSimpleBufferReader::LeaveArray() { return Leave(ValueKind::Array); }

}  // namespace Z
