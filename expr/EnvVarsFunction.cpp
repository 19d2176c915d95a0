/*
 * Expands environment variables in a literal text and keeps the results for later runs. Compiling
 * expands once, stores the text with the service's version and passes the entry's index to the run
 * as an added second argument. A run returns the stored text under the shared lock while the
 * version still matches; otherwise it takes the exclusive lock and expands the text again.
 * Replaced texts stay chained behind the new one until destruction, since results handed out
 * earlier may still point into them.
 */
#include "expr/EnvVarsFunction.h"

#include <cstring>

#include "expr/EnvExpansion.h"
#include "paths/IEnvVars.h"
#include "sdk/SRWLockGuard.h"

namespace Z::Expr {

EnvVarsFunction::EnvVarsFunction(Nano::Environment* environment, Paths::IEnvVars* envVars)
    : Function(environment), envVars_(envVars) {
  Platform::InitializeSRWLock(&lock_);
}

EnvVarsFunction::~EnvVarsFunction() {
  FreeCache(narrow_);
  FreeCache(wide_);
}

void EnvVarsFunction::FreeCache(Cache& cache) {
  for (uint32_t i = 0; i < cache.count; ++i) {
    // Each entry heads a chain of expansions, newest first. The link is read before the free
    // because it lies in the block being freed.
    for (Text* text = cache.entries[i].text; text != nullptr;) {
      Text* older = text->older;
      Nano::Free(GetAllocator(), text);
      text = older;
    }
  }
  Nano::Free(GetAllocator(), cache.entries);
  cache = Cache{};
}

uint32_t EnvVarsFunction::Expand(bool wide, const void* text, Text** out) {
  EnvExpansion expansion(envVars_);
  // A missing service, a failed expansion and an overlong result all become 23, which leaves 22 to
  // mean no memory.
  if (expansion.Run(wide, text) != 0) return 23;
  const uint64_t unit = wide ? 2 : 1;
  const uint64_t bytes = unit * expansion.Length();
  // One block holds the header, the units and a terminator of one unit: five wide units take 10 +
  // 2 bytes behind the header.
  auto* block = static_cast<Text*>(Nano::Alloc(GetAllocator(), sizeof(Text) + bytes + unit));
  if (block == nullptr) return 22;
  block->older = nullptr;
  block->length = expansion.Length();
  if (bytes != 0) std::memcpy(block->Units(), expansion.Data(), bytes);
  std::memset(block->Units() + bytes, 0, unit);
  *out = block;
  return 0;
}

uint32_t EnvVarsFunction::ExpandArgument(bool wide, const StackValue& text, Text** out) {
  if (!wide) return Expand(false, text.data != nullptr ? text.data : "", out);
  // Bytecode keeps wide units unaligned; the service gets an aligned copy.
  const uint64_t length = ArrayCount(text);
  auto* copy = static_cast<char16_t*>(Nano::Alloc(GetAllocator(), 2 * length + 2));
  if (copy == nullptr) return 22;
  if (length != 0) std::memcpy(copy, text.data, 2 * length);
  copy[length] = 0;
  const uint32_t status = Expand(true, copy, out);
  Nano::Free(GetAllocator(), copy);
  return status;
}

// The cache owns the text only when this returns 0; on failure it is still the caller's to free.
// The index stays good for compiled programs because entries are only added until destruction.
uint32_t EnvVarsFunction::AddEntry(bool wide, Text* text, uint32_t version, uint16_t* index) {
  SRWExclusiveGuard exclusive(lock_);
  Cache& cache = wide ? wide_ : narrow_;
  if (cache.count == kMaxEntries) return 22;
  if (cache.count == cache.capacity) {
    // Room grows 8, 16, 32 and so on. The result is stored only on success, so a failed growth
    // leaves the old array in use.
    const uint32_t capacity = cache.capacity == 0 ? 8 : 2 * cache.capacity;
    void* grown = Nano::Realloc(GetAllocator(), cache.entries, uint64_t{capacity} * sizeof(Entry));
    if (grown == nullptr) return 22;
    cache.entries = static_cast<Entry*>(grown);
    cache.capacity = capacity;
  }
  cache.entries[cache.count] = Entry{text, version};
  *index = static_cast<uint16_t>(cache.count);
  ++cache.count;
  return 0;
}

uint32_t EnvVarsFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                                  uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnEnv, kFnEnv), name, id, minArguments, maxArguments);
}

uint32_t EnvVarsFunction::CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Program* program) {
  if (id != kFnEnv) return 2;
  if (argumentCount != 1 || program->count == 0) return 16;
  const OpNode* argument = program->nodes[program->count - 1];
  // The text is expanded right here, so it must already be known; a computed one is refused.
  if (argument->opcode != kOpString && argument->opcode != kOpWString) return 16;
  const bool wide = argument->opcode == kOpWString;
  if (envVars_ == nullptr) return 23;
  // Read before expanding: if the variables change in between, the entry carries the older version
  // and the next run refreshes it.
  const uint32_t version = envVars_->GetVersion();
  Text* text = nullptr;
  if (const uint32_t expanded = Expand(wide, argument->data, &text)) return expanded;
  uint16_t index = 0;
  if (const uint32_t added = AddEntry(wide, text, version, &index)) {
    Nano::Free(GetAllocator(), text);
    return added;
  }
  // The cache owns the text from here on, so the failures below free only the node.
  OpNode* literal = NewScalarNode(program->environment, kOpUInt16, index);
  if (literal == nullptr) return 22;
  if (AppendNode(program, literal) != 0) {
    FreeNode(program->environment, literal);
    return 22;
  }
  // The call takes two values although the source has one argument: the original text stays below
  // the index so that a run can expand it again.
  return AppendCall(program, kFnEnv, 2, 2, 2);
}

uint32_t EnvVarsFunction::Call(uint16_t id, uint64_t, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                               StackValue* result) {
  if (id != kFnEnv) return 2;
  if (argumentCount != 2 || depth < 2) return 16;
  const StackValue* arguments = CallArguments(stack, depth, 2);
  if (arguments[1].tag != kOpUInt16) return 16;
  const uint32_t tag = arguments[0].tag;
  if (tag != kOpString && tag != kOpWString) return 16;
  const bool wide = tag == kOpWString;
  const uint64_t index = arguments[1].value;
  Cache& cache = wide ? wide_ : narrow_;
  const uint32_t version = envVars_ != nullptr ? envVars_->GetVersion() : 0;
  {
    SRWSharedGuard shared(lock_);
    if (index >= cache.count) return 16;
    const Entry& entry = cache.entries[index];
    if (envVars_ == nullptr || entry.version == version) {
      *result = DataValue(tag, static_cast<uint16_t>(entry.text->length), entry.text->Units());
      return 0;
    }
  }
  // The shared lock was released in between, and growth may have moved the array, so the entry is
  // looked up afresh. Its index needs no second check because entries are not removed.
  SRWExclusiveGuard exclusive(lock_);
  Entry& entry = cache.entries[index];
  // The latest version, read again under the lock, so that racing runs settle on one.
  const uint32_t current = envVars_->GetVersion();
  if (entry.version != current) {
    // Set before the attempt, so a failed expansion keeps the previous text and is not tried again
    // until the version changes.
    entry.version = current;
    Text* fresh = nullptr;
    if (ExpandArgument(wide, arguments[0], &fresh) == 0) {
      fresh->older = entry.text;
      entry.text = fresh;
    }
  }
  *result = DataValue(tag, static_cast<uint16_t>(entry.text->length), entry.text->Units());
  return 0;
}

}  // namespace Z::Expr
