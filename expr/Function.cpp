/*
 * Looks names and ids up in the fixed table kFunctionNames and builds the node of a finished call.
 * A function object passes the span from FunctionNames to ResolveName, so it answers for its own
 * run of ids alone, and later hands the call to AppendCall.
 */
#include "expr/Function.h"

#include <cstring>

#include "expr/Bytecode.h"

namespace Z::Expr {

std::span<const FunctionName> FunctionNames(uint16_t first, uint16_t last) {
  const FunctionName* begin = std::begin(kFunctionNames);
  const FunctionName* end = std::end(kFunctionNames);
  while (begin != end && begin->id < first) ++begin;
  // Both scans rely on the table ascending by id: 16 to 19 gives its first four entries, a range
  // without ids an empty span.
  const FunctionName* stop = begin;
  while (stop != end && stop->id <= last) ++stop;
  return {begin, stop};
}

uint32_t ResolveName(std::span<const FunctionName> names, const char* name, uint16_t* id, uint8_t* minArguments,
                     uint8_t* maxArguments) {
  if (name == nullptr) return 2;
  for (const FunctionName& entry : names) {
    if (std::strcmp(entry.name, name) != 0) continue;
    *id = entry.id;
    *minArguments = entry.minArguments;
    *maxArguments = entry.maxArguments;
    return 0;
  }
  return 2;
}

const FunctionName* FindFunction(uint16_t id) {
  for (const FunctionName& entry : kFunctionNames) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

uint32_t AppendCall(Program* program, uint16_t id, uint8_t argumentCount, uint8_t minArguments,
                    uint8_t maxArguments) {
  OpNode* node = NewNode(program->environment, kOpCall, 0);
  if (node == nullptr) return 22;
  node->value = CallValue(id, argumentCount, minArguments, maxArguments);
  if (AppendNode(program, node) != 0) {
    // A node that could not be appended is still owned here.
    FreeNode(program->environment, node);
    return 22;
  }
  return 0;
}

}  // namespace Z::Expr
