#pragma once
// "path", "dos2nt", "nt2dos", "dos2vg" and "vg2dos": literal paths handled while compiling.
// "path" hands its literal to the short-name service and stays the same text; the conversions
// replace their literal by the converted path as a wide text literal, or, when asked to keep it
// (bit 0 of an optional second literal), by the given text when the conversion fails. Nothing of
// them reaches the bytecode.
#include <cstdint>

#include "expr/Function.h"

namespace Z::Paths {
class IPaths;
class IShortNames;
}  // namespace Z::Paths

namespace Z::Expr {

class ZPathFunction final : public Function<ZPathFunction> {
 public:
  // The services are held without a reference; the short-name service may be null. Null
  // without memory.
  static ZPathFunction* Create(Nano::Environment* environment, Paths::IPaths* paths, Paths::IShortNames* shortNames) {
    return NewFunction<ZPathFunction>(environment, paths, shortNames);
  }
  ZPathFunction(Nano::Environment* environment, Paths::IPaths* paths, Paths::IShortNames* shortNames)
      : Function(environment), paths_(paths), shortNames_(shortNames) {}

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // 16 for a wrong count or a path that is no text literal, 17 for a keep flag that is no bool,
  // integer or character literal, the path service's status for a failed conversion that is not
  // kept, 22 without memory.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // 17: these calls never reach the bytecode.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;

 private:
  uint32_t ReportPath(uint8_t argumentCount, const Program* program);
  // The conversion of id into a wide buffer of the path service.
  uint32_t Convert(uint16_t id, const OpNode* path, char16_t** out);

  Paths::IPaths* paths_;
  Paths::IShortNames* shortNames_;
};

}  // namespace Z::Expr
