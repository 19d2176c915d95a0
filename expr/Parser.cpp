/*
 * Turns an expression's text into a postfix program in one pass. Run takes one token at a time:
 * literals go straight to the program, while operators, open parentheses and calls wait on a stack
 * until a later token shows that their operands are complete. A second stack counts the arguments
 * of the open calls, in step with the call entries. A node belongs to the compiler until it is
 * appended and to the program afterwards. The first error ends the parse, and Parse then clears
 * the program.
 */
#include "expr/Parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "expr/ArrayLiteral.h"
#include "expr/Bytecode.h"
#include "expr/OperatorTable.h"
#include "expr/Scanner.h"
#include "expr/ScratchArray.h"
#include "expr/SyntaxError.h"

namespace Z::Expr {
namespace {

// The largest count that CompileCall's uint8_t argument can carry.
constexpr uint64_t kMaxCallArguments = 255;
// Literals up to 2147483647 become int64 and larger ones uint64, so 2147483648 already follows the
// comparison rules of a uint64.
constexpr uint64_t kLargestInt64Literal = 0x7FFFFFFF;
constexpr const char* kNoMemory = "Failed to allocate memory";

// An entry of the operator stack: an operator waiting to be emitted, a "(" or an open call.
// Markers and calls carry no node, so only operators cost an allocation.
struct Pending {
  enum Kind : uint8_t { kOperator, kMarker, kCall };
  Kind kind;
  uint8_t precedence;
  uint8_t minArguments;
  uint8_t maxArguments;
  uint16_t id;
  // Set for kOperator; the entry owns the node until PopOperator takes it.
  OpNode* node;
};

bool EqualsNoCase(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Folds the ASCII letters of the text alone, so the keyword has to be given in lower case.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != keyword[i]) return false;
  }
  return true;
}

constexpr bool IsIdentifierChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == ':'; }

// One parse: the shunting-yard over the scanner's tokens, writing postfix into the program.
class Compiler {
 public:
  Compiler(const char* text, Program* program, const CompileEnv* env)
      : scanner_(text),
        program_(program),
        env_(env),
        nodes_(env->environment),
        stack_(env->environment),
        counters_(env->environment) {}
  // Operators still waiting after a failure go back to the environment.
  ~Compiler() {
    for (uint64_t i = 0; i < stack_.Size(); ++i) {
      if (stack_[i].kind == Pending::kOperator) FreeNode(nodes_, stack_[i].node);
    }
  }
  // Stack entries own their nodes, so a copy would free them twice.
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  ErrorResult Run();

 private:
  ErrorResult Literal(OpNode* node);
  ErrorResult Number();
  ErrorResult String(bool wide);
  ErrorResult Char(bool wide);
  ErrorResult Blob();
  ErrorResult Array();
  ErrorResult Open();
  ErrorResult Comma();
  ErrorResult Close();
  ErrorResult OperatorRun();
  ErrorResult Identifier();
  ErrorResult PushOperator(const OperatorInfo& op);
  ErrorResult PopOperator();
  // Pops operators down to the nearest "(", which stays; found is false when there is none.
  ErrorResult PopToMarker(bool* found);
  ErrorResult CompleteCall();
  ErrorResult Finish();

  Scanner scanner_;
  Program* program_;
  const CompileEnv* env_;
  Nano::Environment* nodes_;
  ScratchArray<Pending, 32> stack_;
  ScratchArray<uint64_t, 8> counters_;  // argument counts of the open calls, innermost on top
  // Set by a pushed operator, "(" and ",", after which "-" negates; cleared by a literal and ")",
  // after which it subtracts.
  bool expectOperand_ = false;
  bool afterOpen_ = false;
};

ErrorResult Compiler::Run() {
  for (;;) {
    scanner_.SkipWhiteSpace();
    const char c = scanner_.Peek();
    if (c == '\0') return Finish();
    ErrorResult step;
    if (IsDigit(c)) {
      step = Number();
    } else if (c == 'L') {
      // This branch comes before the one for identifiers, so a function name cannot begin with a
      // capital L.
      char quote = 0;
      step = scanner_.ScanWidePrefix(&quote);
      if (step.IsOk()) step = quote == '"' ? String(true) : Char(true);
    } else if (c == '"') {
      step = String(false);
    } else if (c == '\'') {
      step = Char(false);
    } else if (c == '`') {
      step = Blob();
    } else if (c == '[') {
      step = Array();
    } else if (c == '(') {
      step = Open();
      if (step.IsOk()) continue;  // the one token after which afterOpen_ stays set
    } else if (c == ',') {
      step = Comma();
    } else if (c == ')') {
      step = Close();
    } else if (IsOperatorChar(c)) {
      step = OperatorRun();
    } else if (c == '_' || IsLetter(c)) {
      step = Identifier();
    } else {
      step = scanner_.Error("Unexpected token at line {}, column {}");
    }
    if (!step.IsOk()) return step;
    // White space is no token and leaves the flag alone, so "f( )" has no argument, just like
    // "f()".
    afterOpen_ = false;
  }
}

// Takes over the node, null included, so callers can pass an allocation's result unchecked. The
// node is freed here when the program does not take it.
ErrorResult Compiler::Literal(OpNode* node) {
  if (node == nullptr) return ErrorResult::FromText(22, kNoMemory);
  if (AppendNode(program_, node) != 0) {
    FreeNode(nodes_, node);
    return ErrorResult(23);
  }
  expectOperand_ = false;
  return ErrorResult();
}

ErrorResult Compiler::Number() {
  NumberLiteral number{};
  ErrorResult scanned = scanner_.ScanNumber(&number);
  if (!scanned.IsOk()) return scanned;
  // "1.5" would silently mean 1: the language has no floating values.
  if (number.fraction) return scanner_.Error("Float not supported at line {}, column {}");
  const uint32_t op = number.value <= kLargestInt64Literal ? kOpInt64 : kOpUInt64;
  return Literal(NewScalarNode(nodes_, op, number.value));
}

ErrorResult Compiler::String(bool wide) {
  RawLiteral raw{};
  ErrorResult scanned = scanner_.ScanString(&raw);
  if (!scanned.IsOk()) return scanned;
  if (!wide) {
    // The extra byte is for the NUL, which value does not count: "abc" takes 4 bytes and has value
    // 3.
    OpNode* node = NewNode(nodes_, kOpString, raw.length + 1);
    if (node == nullptr) return ErrorResult::FromText(22, kNoMemory);
    node->value = raw.length;
    DecodeText(raw, node->Inline());
    node->Inline()[raw.length] = 0;
    return Literal(node);
  }
  ScratchArray<uint8_t, 256> bytes(nodes_);
  if (!bytes.Reserve(raw.length)) return ErrorResult::FromText(22, kNoMemory);
  DecodeText(raw, bytes.Data());
  uint64_t units = 0;
  // Without an output this call just counts the units; the second one fills a node of that size.
  // Three units take 8 bytes, with two for the NUL.
  uint32_t status = WidenUtf8(bytes.Data(), raw.length, nullptr, &units);
  if (status != 0) return ErrorResult(status);
  OpNode* node = NewNode(nodes_, kOpWString, 2 * units + 2);
  if (node == nullptr) return ErrorResult::FromText(22, kNoMemory);
  auto* text = reinterpret_cast<char16_t*>(node->Inline());
  status = WidenUtf8(bytes.Data(), raw.length, text, &units);
  if (status != 0) {
    FreeNode(nodes_, node);
    return ErrorResult(status);
  }
  text[units] = 0;
  node->value = units;
  return Literal(node);
}

ErrorResult Compiler::Char(bool wide) {
  uint8_t byte = 0;
  ErrorResult scanned = scanner_.ScanChar(&byte);
  if (!scanned.IsOk()) return scanned;
  if (!wide) return Literal(NewScalarNode(nodes_, kOpChar, byte));
  char16_t units[2] = {0, 0};
  uint64_t count = 2;
  const uint32_t status = WidenUtf8(&byte, 1, units, &count);
  if (status != 0) return ErrorResult(status);
  // With no unit written, units[0] would still be its initial 0 and pass for a NUL character.
  if (count == 0) return ErrorResult(19);
  return Literal(NewScalarNode(nodes_, kOpWChar, units[0]));
}

ErrorResult Compiler::Blob() {
  RawLiteral raw{};
  ErrorResult scanned = scanner_.ScanBlob(&raw);
  if (!scanned.IsOk()) return scanned;
  OpNode* node = NewNode(nodes_, kOpBlob, raw.length);
  if (node == nullptr) return ErrorResult::FromText(22, kNoMemory);
  node->value = raw.length;
  DecodeBlob(raw, node->Inline());
  return Literal(node);
}

ErrorResult Compiler::Array() {
  OpNode* node = nullptr;
  ErrorResult parsed = ParseArrayLiteral(scanner_, nodes_, &node);
  if (!parsed.IsOk()) return parsed;
  return Literal(node);
}

ErrorResult Compiler::Open() {
  scanner_.Advance();
  // For a call, the marker lands directly on the entry that Identifier pushed; Close tells a call
  // from a grouping by what lies beneath the marker.
  if (!stack_.Push(Pending{Pending::kMarker, 0, 0, 0, 0, nullptr})) return ErrorResult(22);
  expectOperand_ = true;
  afterOpen_ = true;
  return ErrorResult();
}

ErrorResult Compiler::Comma() {
  scanner_.Advance();
  // A comma in a call counts the argument before it and Close counts the last: "f(1, 2)" reaches 1
  // here and 2 there.
  if (!counters_.Empty()) ++counters_.Back();
  bool found = false;
  // Emits the operators of the finished argument, so in "f(1 + 2, 3)" the + lands before the 3.
  // The marker stays for the rest of the list.
  ErrorResult popped = PopToMarker(&found);
  if (!popped.IsOk()) return popped;
  if (!found) return scanner_.Error("Mismatched ',' or '(' at line {}, column {}");
  expectOperand_ = true;
  return ErrorResult();
}

ErrorResult Compiler::Close() {
  scanner_.Advance();
  bool found = false;
  ErrorResult popped = PopToMarker(&found);
  if (!popped.IsOk()) return popped;
  if (!found) return scanner_.Error("Mismatched '(' or ')' at line {}, column {}");
  // The marker has to go before the test below, which looks at the entry under it.
  stack_.Pop();
  expectOperand_ = false;
  if (stack_.Empty() || stack_.Back().kind != Pending::kCall) return ErrorResult();
  // "f()" has no argument; grouping parentheses inside a call count nothing.
  if (!afterOpen_) ++counters_.Back();
  return CompleteCall();
}

ErrorResult Compiler::OperatorRun() {
  const char* start = scanner_.At();
  uint64_t run = 0;
  // At the start of the text expectOperand_ is still false, so the empty program shows that an
  // operand is due.
  if (expectOperand_ || program_->count == 0) {
    // The longest unary prefix (one character) is taken and the rest scanned again, so the run
    // is measured only for the error: "!!!...!" stays linear.
    const OperatorInfo* op = FindUnaryOperator(std::string_view(start, 1));
    if (op == nullptr) {
      while (IsOperatorChar(start[run])) ++run;
      scanner_.Advance(run);
      return scanner_.Error("Expected unary operator at line {}, column {}");
    }
    scanner_.Advance(1);
    // Unary plus leaves no trace and does not touch expectOperand_, so in "+-1" the "-" is still
    // read as unary.
    if (op->opcode == kOpPlus) return ErrorResult();
    return PushOperator(*op);
  }
  while (IsOperatorChar(start[run])) ++run;
  // The whole run is one operator: "1 - -2" parses, while "1--2" looks up "--" and fails.
  const OperatorInfo* op = FindBinaryOperator(std::string_view(start, run));
  scanner_.Advance(run);
  if (op == nullptr) return scanner_.Error("Expected binary operator at line {}, column {}");
  return PushOperator(*op);
}

ErrorResult Compiler::Identifier() {
  const char* start = scanner_.At();
  uint64_t length = 0;
  while (IsIdentifierChar(start[length])) ++length;
  const std::string_view name(start, length);
  scanner_.Advance(length);
  // The four keywords are tested before the functions, so no function can take these names in any
  // letter case.
  if (EqualsNoCase(name, "true")) return Literal(NewScalarNode(nodes_, kOpBool, 1));
  if (EqualsNoCase(name, "false")) return Literal(NewScalarNode(nodes_, kOpBool, 0));
  if (EqualsNoCase(name, "and")) return PushOperator(*FindBinaryOperator("&&"));
  if (EqualsNoCase(name, "or")) return PushOperator(*FindBinaryOperator("||"));

  // Function objects compare NUL-terminated names.
  ScratchArray<char, 64> copy(nodes_);
  if (!copy.Reserve(length + 1)) return ErrorResult::FromText(22, kNoMemory);
  std::memcpy(copy.Data(), start, length);
  copy[length] = '\0';
  // A plain cast would wrap: a name of 65541 characters would be passed with length 5.
  const auto shortLength = static_cast<uint16_t>(std::min<uint64_t>(length, UINT16_MAX));
  uint16_t id = 0;
  uint8_t minArguments = 0;
  uint8_t maxArguments = 0;
  bool owned = false;
  for (uint16_t i = 0; i < env_->count && !owned; ++i) {
    const FunctionEntry& entry = env_->entries[i];
    const uint32_t status =
        entry.function->Resolve(copy.Data(), shortLength, entry.context, &id, &minArguments, &maxArguments);
    // 0 claims the name and 2 passes it to the next entry; another status ends the parse. The
    // first claim wins, so the order of the entries matters when two know the same name.
    if (status == 0) {
      owned = true;
    } else if (status != 2) {
      return ErrorResult(status);
    }
  }
  if (!owned) {
    return FormatError(22, "Unknown identifier '{}' at line {}, column {}", name, scanner_.Line(), scanner_.Column());
  }
  // A call token without its list would reach the program unchecked and count the enclosing
  // call's arguments, so a name must open one.
  const Scanner::Mark afterName = scanner_.Save();
  // Only looks ahead: the position is restored so that Run still finds the "(" and hands it to
  // Open.
  scanner_.SkipWhiteSpace();
  const bool opens = scanner_.Peek() == '(';
  scanner_.Restore(afterName);
  if (!opens) return scanner_.Error("Expected '(' at line {}, column {}");
  if (!stack_.Push(Pending{Pending::kCall, 0, minArguments, maxArguments, id, nullptr})) {
    return ErrorResult::FromText(22, kNoMemory);
  }
  if (!counters_.Push(0)) {
    // Call entries and counters have to stay paired, so the call is withdrawn when its counter
    // cannot be pushed.
    stack_.Pop();
    return ErrorResult::FromText(22, kNoMemory);
  }
  expectOperand_ = false;
  return ErrorResult();
}

ErrorResult Compiler::PushOperator(const OperatorInfo& op) {
  while (!stack_.Empty() && stack_.Back().kind == Pending::kOperator) {
    const uint8_t top = stack_.Back().precedence;
    // A smaller number binds tighter. In "1 - 2 - 3" the second "-" finds 6 <= 6 and emits the
    // first, which gives (1 - 2) - 3; in "1 + 2 * 3" the "*" finds 6 <= 5 false and leaves the "+"
    // waiting. Unary operators use <, so in "!!x" the inner one is emitted first. This loop must
    // end before a skip is appended, or the skip would stand inside the left operand.
    const bool bindsTighter = op.unary ? top < op.precedence : top <= op.precedence;
    if (!bindsTighter) break;
    ErrorResult popped = PopOperator();
    if (!popped.IsOk()) return popped;
  }
  OpNode* node = NewNode(nodes_, op.opcode, 0);
  if (node == nullptr) return ErrorResult::FromText(22, kNoMemory);
  if (op.opcode == kOpAnd || op.opcode == kOpOr) {
    // The skip stands right behind the left operand; its distance is known when the operator
    // is emitted.
    OpNode* skip = NewNode(nodes_, op.opcode == kOpAnd ? kOpAndSkip : kOpOrSkip, 0);
    if (skip == nullptr) {
      FreeNode(nodes_, node);
      return ErrorResult::FromText(22, "Failed to allocate opcode");
    }
    if (AppendNode(program_, skip) != 0) {
      FreeNode(nodes_, skip);
      FreeNode(nodes_, node);
      return ErrorResult(23);
    }
    node->value = program_->count - 1;
  }
  if (!stack_.Push(Pending{Pending::kOperator, op.precedence, 0, 0, 0, node})) {
    // The skip is not freed here, as it already belongs to the program.
    FreeNode(nodes_, node);
    return ErrorResult::FromText(22, kNoMemory);
  }
  expectOperand_ = true;
  return ErrorResult();
}

ErrorResult Compiler::PopOperator() {
  OpNode* node = stack_.Back().node;
  // Off the stack before the append, so a failure frees the node here and the destructor does not
  // free it again.
  stack_.Pop();
  if (node->opcode == kOpAnd || node->opcode == kOpOr) {
    const uint64_t skip = node->value;
    // A function that rewrote the program may have taken the skip away; the writer then
    // refuses the program rather than this patch writing outside it.
    if (skip < program_->count && IsSkipOpcode(program_->nodes[skip]->opcode)) {
      // For "a && b" the program holds a, skip, b: the skip is at 1 and the count is 3, so the
      // distance 2 leads to index 3, where the && is appended next.
      program_->nodes[skip]->value = program_->count - skip;
    }
  }
  if (AppendNode(program_, node) != 0) {
    FreeNode(nodes_, node);
    return ErrorResult(23);
  }
  return ErrorResult();
}

ErrorResult Compiler::PopToMarker(bool* found) {
  *found = false;
  while (!stack_.Empty()) {
    const Pending::Kind kind = stack_.Back().kind;
    if (kind == Pending::kMarker) {
      *found = true;
      return ErrorResult();
    }
    // An open call bounds the search, because operators beneath it belong to the enclosing
    // expression.
    if (kind == Pending::kCall) return ErrorResult();
    ErrorResult popped = PopOperator();
    if (!popped.IsOk()) return popped;
  }
  return ErrorResult();
}

ErrorResult Compiler::CompleteCall() {
  const Pending call = stack_.Back();
  const uint64_t count = counters_.Back();
  const uint64_t line = scanner_.Line();
  const uint64_t column = scanner_.Column();
  // Tested first, since maxArguments is at most 255 and the last test would catch such a count
  // with the general message. It also keeps the cast to uint8_t below from wrapping.
  if (count > kMaxCallArguments) {
    return MakeSyntaxError("Too many arguments for function ({} limit) at line {}, column {}", kMaxCallArguments,
                           line, column);
  }
  if (count < call.minArguments) return MakeSyntaxError("Too few arguments for function at line {}, column {}", line, column);
  if (count > call.maxArguments) return MakeSyntaxError("Too many arguments for function at line {}, column {}", line, column);
  bool handled = false;
  // The stack keeps the id but not its entry, so the entries are asked in order until one answers
  // 0. An entry has to refuse an id that is not its own, and no failure status gets past this
  // loop: it ends in the internal error below unless another entry accepts.
  for (uint16_t i = 0; i < env_->count && !handled; ++i) {
    const FunctionEntry& entry = env_->entries[i];
    handled = entry.function->CompileCall(call.id, entry.context, static_cast<uint8_t>(count), program_) == 0;
  }
  if (!handled) {
    return MakeSyntaxError("Internal error for function with id {} at line {}, column {}", call.id, line, column);
  }
  stack_.Pop();
  counters_.Pop();
  return ErrorResult();
}

ErrorResult Compiler::Finish() {
  while (!stack_.Empty()) {
    // What is left should be operators alone; an unclosed "(" shows up here. An empty text comes
    // straight to this method and succeeds with nothing appended.
    if (stack_.Back().kind != Pending::kOperator) {
      return scanner_.Error("Mismatched '(' or ')' at line {}, column {}");
    }
    ErrorResult popped = PopOperator();
    if (!popped.IsOk()) return popped;
  }
  return ErrorResult();
}

}  // namespace

ErrorResult* Parse(ErrorResult* result, const char* text, Program* program, const CompileEnv* env) {
  if (result == nullptr) return result;
  // These failures leave the program as it was, whereas a failed parse clears it.
  if (text == nullptr || program == nullptr || env == nullptr) {
    *result = ErrorResult(16);
    return result;
  }
  ErrorResult outcome;
  {
    // The block destroys the compiler before the program is cleared, so the operators still
    // waiting on its stack, which the program does not hold, go back first.
    Compiler compiler(text, program, env);
    outcome = compiler.Run();
  }
  if (!outcome.IsOk()) ClearProgram(program);
  *result = std::move(outcome);
  return result;
}

}  // namespace Z::Expr
