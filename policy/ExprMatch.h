#pragma once
// What the two expression matchers share: a rule's "process_match" expression compiled once
// into checked, prepared bytecode, kept in a compiled form of the matcher's own class, and run
// for each process on the calling thread's stack.
#include <cstddef>
#include <cstdint>

#include "expr/Parser.h"
#include "expr/VirtualMachine.h"
#include "policy/IRuleProcessMatcher.h"
#include "sdk/Object.h"

namespace Z::Policy::ExprMatch {

// Compiles processMatch's "expr" with the table: parse, size, a block on the EXPR heap, write,
// CRC check, prepare. 0 with the block (the caller's, freed with FreeCode) and its size; 3
// without "expr"; 16 for an "expr" that is no text or empty and for a failed check; 5 for a
// parse error; 22 without memory; the sizer's, writer's or preparation's status. Failures but
// the first are logged at error level under `tag`. The program's nodes go back to the
// table's environment in every case. With `written`, a caller that hands the bytecode on gets
// the block as written too, when preparing changed it (text or blob arrays), else null.
uint32_t CompileExpression(const char* tag, const Expr::CompileEnv& table, IValue* processMatch, uint8_t** code,
                           uint64_t* size, uint8_t** written = nullptr);
// The same steps for a NUL-terminated expression text, every failure logged.
uint32_t CompileText(const char* tag, const Expr::CompileEnv& table, const char* text, uint8_t** code,
                     uint64_t* size, uint8_t** written = nullptr);
void FreeCode(uint8_t* code);

// The entries of `all` whose function object is there, in order, copied to `out`; the count.
// Before the start a table holds no function, so that nothing null is asked.
template <size_t N>
uint16_t Present(const Expr::FunctionEntry (&all)[N], Expr::FunctionEntry (&out)[N]) {
  uint16_t count = 0;
  for (const Expr::FunctionEntry& entry : all) {
    if (entry.function != nullptr) out[count++] = entry;
  }
  return count;
}

// Releases what a field holds and empties it.
template <typename T>
void ReleaseInto(T*& held) {
  if (held == nullptr) return;
  held->Release();
  held = nullptr;
}

// Runs prepared bytecode with a 1024-value stack on this thread's stack. *matches is true
// when the run ends with 0 and the bool true, else false; the run's status.
uint32_t Run(const uint8_t* code, uint64_t size, const Expr::RunContext& table, bool* matches);

// The compiled form of the matcher M (class id M::kDataClassId). Its bytecode is prepared in
// place, so it never moves; the form keeps nothing of the matcher, though an "env" call in it
// refers to the matcher's own function object.
template <typename M>
class Data final : public Object<Data<M>, IRuleProcessMatcher::IProcessMatchData> {
 public:
  static constexpr const char* kClassId = M::kDataClassId;

  const uint8_t* Code() const { return code_; }
  uint64_t Size() const { return size_; }
  // The bytecode as written, position-independent: what leaves the process (the driver's
  // persistent image). Prepared code holds addresses of this process in its text arrays.
  const uint8_t* Bytecode() const { return written_ != nullptr ? written_ : code_; }

  // A new form holding processMatch compiled with the table, or the failure.
  static uint32_t Compile(const char* tag, const Expr::CompileEnv& table, IValue* processMatch,
                          IRuleProcessMatcher::IProcessMatchData** out) {
    uint8_t* code = nullptr;
    uint8_t* written = nullptr;
    uint64_t size = 0;
    if (const uint32_t status = CompileExpression(tag, table, processMatch, &code, &size, &written)) return status;
    Data* data = Data::Make(nullptr);
    if (data == nullptr) {
      FreeCode(code);
      FreeCode(written);
      return 22;
    }
    data->code_ = code;
    data->written_ = written;
    data->size_ = size;
    *out = data;
    return 0;
  }

 private:
  friend class Object<Data<M>, IRuleProcessMatcher::IProcessMatchData>;
  Data() = default;
  ~Data() override {
    FreeCode(code_);
    FreeCode(written_);
  }

  uint8_t* code_ = nullptr;
  uint8_t* written_ = nullptr;
  uint64_t size_ = 0;
};

// The common steps of Match once the run table is built: the kept form, which must be the
// matcher's own (else 16), or a form compiled for this call alone (its failure returned), then
// the run.
template <typename M>
uint32_t MatchWith(M* matcher, IValue* processMatch, IRuleProcessMatcher::IProcessMatchData* compiled,
                   const Expr::RunContext& table, bool* matches) {
  IRuleProcessMatcher::IProcessMatchData* made = nullptr;
  if (compiled == nullptr) {
    if (const uint32_t status = matcher->Compile(processMatch, &made)) return status;
    compiled = made;
  }
  uint32_t status = 16;
  if (const auto* own = dynamic_cast<const Data<M>*>(compiled)) {
    status = Run(own->Code(), own->Size(), table, matches);
  }
  if (made != nullptr) made->Release();
  return status;
}

}  // namespace Z::Policy::ExprMatch
