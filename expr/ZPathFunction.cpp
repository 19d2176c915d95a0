/*
 * Handles the path functions while an expression is compiled, working on the literal nodes already
 * in the program. CompileCall sends "path" to ReportPath, which leaves the program as it is; for a
 * conversion it locates the arguments, has Convert ask the path service, and swaps the path node
 * for a new wide literal. A failed conversion can instead yield the given text, widened if it was
 * narrow.
 */
#include "expr/ZPathFunction.h"

#include <string>

#include "expr/Scanner.h"
#include "paths/IPaths.h"
#include "paths/IShortNames.h"

namespace Z::Expr {
namespace {

// A keep flag is a bool, integer or character literal.
bool IsFlagLiteral(uint32_t op) { return (op >= kOpBool && op <= kOpUInt64) || op == kOpChar || op == kOpWChar; }

bool IsTextLiteral(const OpNode* node) { return node->opcode == kOpString || node->opcode == kOpWString; }

// A wide text literal of the given text, or of a narrow literal's text widened from UTF-8. 0, 7
// for a text too long for a literal, 22 without memory.
uint32_t WideLiteral(Nano::Environment* environment, const char16_t* text, uint64_t length, OpNode** out) {
  // The length is cast to 16 bits below: 65535 still fits, while 65536 would become 0.
  if (length > UINT16_MAX) return 7;
  *out = NewTextNode(environment, kOpWString, text, static_cast<uint16_t>(length));
  return *out != nullptr ? 0 : 22;
}

// Two passes over the same bytes: the first, without a target, counts the UTF-16 units, the second
// writes them into the node's inline storage.
uint32_t WidenedLiteral(Nano::Environment* environment, const OpNode* narrow, OpNode** out) {
  const auto* bytes = static_cast<const uint8_t*>(narrow->data);
  uint64_t units = 0;
  if (const uint32_t counted = WidenUtf8(bytes, narrow->value, nullptr, &units)) return counted;
  if (units > UINT16_MAX) return 7;
  // Two bytes a unit plus the terminator: two units take 6 bytes, and the zero goes to text[2].
  OpNode* node = NewNode(environment, kOpWString, 2 * units + 2);
  if (node == nullptr) return 22;
  auto* text = reinterpret_cast<char16_t*>(node->Inline());
  if (const uint32_t converted = WidenUtf8(bytes, narrow->value, text, &units)) {
    // The node is not yet in the program, so a failed second pass has to free it here.
    FreeNode(environment, node);
    return converted;
  }
  text[units] = 0;
  node->value = units;
  *out = node;
  return 0;
}

}  // namespace

uint32_t ZPathFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                                uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnPath, kFnVgToDos), name, id, minArguments, maxArguments);
}

uint32_t ZPathFunction::ReportPath(uint8_t argumentCount, const Program* program) {
  // The count check also keeps count - 1 below from wrapping on an empty program.
  if (argumentCount != 1 || program->count == 0) return 16;
  if (shortNames_ == nullptr) return 0;
  const OpNode* path = program->nodes[program->count - 1];
  // What the service makes of the path does not matter to the expression.
  if (path->opcode == kOpString) {
    shortNames_->AddPathA(reinterpret_cast<const char*>(path->data));
  } else if (path->opcode == kOpWString) {
    shortNames_->AddPath(static_cast<const char16_t*>(path->data));
  }
  return 0;
}

// The default branches stand for kFnVgToDos, which holds because CompileCall has already refused
// ids outside the four conversions.
uint32_t ZPathFunction::Convert(uint16_t id, const OpNode* path, char16_t** out) {
  if (paths_ == nullptr) return 17;
  if (path->opcode == kOpString) {
    const auto* text = static_cast<const char*>(path->data);
    switch (id) {
      case kFnDosToNt: return paths_->DosToNtAW(text, out);
      case kFnNtToDos: return paths_->NtToDosAW(text, out);
      case kFnDosToVg: return paths_->DosToVgAW(text, out);
      default: return paths_->VgToDosAW(text, out);
    }
  }
  const auto* text = static_cast<const char16_t*>(path->data);
  switch (id) {
    case kFnDosToNt: return paths_->DosToNtW(text, out);
    case kFnNtToDos: return paths_->NtToDosW(text, out);
    case kFnDosToVg: return paths_->DosToVgW(text, out);
    default: return paths_->VgToDosW(text, out);
  }
}

uint32_t ZPathFunction::CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Program* program) {
  if (id == kFnPath) return ReportPath(argumentCount, program);
  if (id < kFnDosToNt || id > kFnVgToDos) return 2;
  if (argumentCount < 1 || argumentCount > 2 || program->count < argumentCount) return 16;
  uint64_t places[2] = {0, 0};
  if (const uint32_t located = LocateArguments(program, argumentCount, places)) return located;
  bool keep = false;
  if (argumentCount == 2) {
    // The last argument comes first in places: with two arguments, places[0] is the flag and
    // places[1] the path; with one, places[0] is the path.
    const OpNode* flag = program->nodes[places[0]];
    if (!IsFlagLiteral(flag->opcode)) return 17;
    // Only the lowest bit counts, so 3 keeps the text and 2 does not.
    keep = (flag->value & 1) != 0;
  }
  const uint64_t at = places[argumentCount - 1];
  OpNode* path = program->nodes[at];
  if (!IsTextLiteral(path)) return 16;

  Nano::Environment* environment = program->environment;
  OpNode* replacement = nullptr;
  char16_t* converted = nullptr;
  uint32_t status = Convert(id, path, &converted);
  if (status == 0) {
    status = WideLiteral(environment, converted, std::char_traits<char16_t>::length(converted), &replacement);
    paths_->FreeBuffer(converted);
    // Running out of memory here ends the call even with keep set; a converted text that is too
    // long (7) goes on to the fallback.
    if (status == 22) return 22;
  }
  if (status != 0) {
    if (!keep) return status;
    status = path->opcode == kOpString
                 ? WidenedLiteral(environment, path, &replacement)
                 : WideLiteral(environment, static_cast<const char16_t*>(path->data), path->value, &replacement);
    if (status != 0) return status;
  }
  // The old node is freed only once its replacement exists, so every earlier return leaves the
  // program's nodes unchanged.
  FreeNode(environment, path);
  program->nodes[at] = replacement;
  // The flag is the last node, so removing it leaves the converted path as the call's whole
  // result.
  if (argumentCount == 2) RemoveLastNode(program);
  return 0;
}

uint32_t ZPathFunction::Call(uint16_t id, uint64_t, uint8_t, StackValue*, uint64_t, StackValue*) {
  return id >= kFnPath && id <= kFnVgToDos ? 17 : 2;
}

}  // namespace Z::Expr
