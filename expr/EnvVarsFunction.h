#pragma once
// "env": a literal text with its environment-variable references expanded while compiling and
// again, while running, whenever the environment has changed since. Each compiled call takes
// one entry of the object's cache for its kind of text and compiles to env(text, index), so a
// program runs only with the object that compiled it, which must outlive the program.
//
// Runs on many threads share the entries: one lock per object covers the version test and the
// swap of an entry's text, and a superseded text stays alive until the object goes, so that a
// value another run still holds never points at freed memory.
#include <cstdint>

#include "expr/Function.h"
#include "platform/Synchronization.h"

namespace Z::Paths {
class IEnvVars;
}

namespace Z::Expr {

class EnvVarsFunction final : public Function<EnvVarsFunction> {
 public:
  // Entries of one cache, so that an index fits the uint16 literal that carries it.
  static constexpr uint32_t kMaxEntries = 65536;

  // The service is held without a reference. Null without memory.
  static EnvVarsFunction* Create(Nano::Environment* environment, Paths::IEnvVars* envVars) {
    return NewFunction<EnvVarsFunction>(environment, envVars);
  }
  EnvVarsFunction(Nano::Environment* environment, Paths::IEnvVars* envVars);
  ~EnvVarsFunction() override;

  // For a keeper that gets the service only after making the object; before the first compile,
  // while no other thread uses the object.
  void AttachService(Paths::IEnvVars* envVars) { envVars_ = envVars; }

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // 16 for a wrong count or an argument that is no text literal, 23 when the expansion fails, 22
  // without memory or when the cache of the text's kind is full.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // The entry's text (of the argument's kind), expanded again first when the service's version
  // has moved; a failed re-expansion keeps the text it had. 16 for malformed arguments or an
  // index past the cache.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;

 private:
  // One expansion; the one it replaced, kept alive, behind it.
  struct Text {
    Text* older;
    uint64_t length;  // units, without the terminator, which follows the units
    uint8_t* Units() { return reinterpret_cast<uint8_t*>(this + 1); }
  };
  struct Entry {
    Text* text;
    uint32_t version;
  };
  struct Cache {
    Entry* entries;
    uint32_t count;
    uint32_t capacity;
  };

  // The expansion of a NUL-terminated text (aligned when wide) in a block of this object. 0, 23
  // when the service fails, 22 without memory.
  uint32_t Expand(bool wide, const void* text, Text** out);
  // The same for a run's argument, whose wide units need not be aligned.
  uint32_t ExpandArgument(bool wide, const StackValue& text, Text** out);
  // Appends an entry holding the text, expanded at that version. 0, 22 when full or without memory.
  uint32_t AddEntry(bool wide, Text* text, uint32_t version, uint16_t* index);
  void FreeCache(Cache& cache);

  Paths::IEnvVars* envVars_;
  Platform::SRWLOCK lock_;
  Cache narrow_{};
  Cache wide_{};
};

}  // namespace Z::Expr
