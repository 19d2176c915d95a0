/*
 * Takes an expression text through compiling, preparing and running, and turns the result into a
 * string that test tables can compare. Functions owns the environment, the services and the
 * function objects, and builds separate tables for compiling and running, in which the context
 * words carry the usage record, the record bounds and the chain. Run stops at the first stage that
 * fails and reports that stage's status; otherwise Describe renders the value. Values may point
 * into the fixture, so it must still exist when they are described.
 */
#pragma once
// Every function object of the kit in one Nano environment, the stand-in services they are
// given, a small driver record and a three-level property chain; texts compiled with the full
// compile table (the operation function noting into a usage record) and run with the run table
// (the operation function reading the record, the property function the chain).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expr/CastFunction.h"
#include "expr/EnvVarsFunction.h"
#include "expr/IntersectFunction.h"
#include "expr/OperationFunction.h"
#include "expr/PropsFunction.h"
#include "expr/StaticEnvVarsFunction.h"
#include "expr/ZPathFunction.h"
#include "tests/expr/ExprTestSupport.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/PropsChain.h"
#include "tests/support/RecordBuilder.h"

namespace ZTest {

using TestSupport::TypedValue;

// The record the table reads: one value of each type, the ones without a stack form and the
// empty and absent texts.
inline TestSupport::BuiltRecord FixtureRecord() {
  const std::vector<int32_t> ints = {1, 2};
  // The numbers on the right are the indexes that oprval takes, and the tests rely on them. Insert
  // nothing in the middle; a value added at the end also changes oprval_count, now 20, and makes
  // index 20 valid.
  return TestSupport::RecordBuilder()
      .Class(1)
      .Id(2)
      .Value(TypedValue::Bool(true))                      // 0
      .Value(TypedValue::Int8(-5))                        // 1
      .Value(TypedValue::UInt8(200))                      // 2
      .Value(TypedValue::Int16(-300))                     // 3
      .Value(TypedValue::UInt16(65000))                   // 4
      .Value(TypedValue::Int32(-70000))                   // 5
      .Value(TypedValue::UInt32(4000000000u))             // 6
      .Value(TypedValue::Int64(-5000000000))              // 7
      .Value(TypedValue::UInt64(UINT64_MAX))              // 8
      .Value(TypedValue::Char('x'))                       // 9
      .Value(TypedValue::WChar(u'\u03A9'))                // 10
      .Value(TypedValue::String("C:\\Temp\\a.exe"))       // 11
      .Value(TypedValue::WString(u"C:\\Temp\\b.dll"))     // 12
      .Value(TypedValue::Buffer({1, 2, 3}))               // 13
      .Value(TypedValue::Float32(1.5f))                   // 14: no stack form
      .Value(TypedValue::Absent(Z::QB::kTypeString))      // 15: offset 0
      .Value(TypedValue::Absent(Z::QB::kTypeUInt8Array))  // 16: offset 0
      .Value(TypedValue::NotSet())                        // 17: no stack form
      .Value(TypedValue::Array(Z::QB::kTypeInt32Array, ints))  // 18: no stack form
      .Value(TypedValue::String(""))                      // 19: count 0
      .Build();
}

// A process (level 0), its parent and its grandparent.
inline void FillChain(TestSupport::PropsChain& chain) {
  // The pids 1000, 500 and 4 differ, so a result tells which level it came from.
  Z::Props::PropsV1* process = chain.Level(0);
  process->SetUInt32("pid", 1000);
  process->SetString("file.path", "C:\\Windows\\notepad.exe");
  process->SetWString("title", u"Notes");
  process->SetDouble("score", 1.5);
  process->SetBool("elevated", true);
  // Kept in ascending order, because intersect searches property arrays by halving and does not
  // sort them.
  const int32_t ids[] = {1, 5, 9};
  process->SetInt32Array("ids", ids, 3);
  const uint16_t ports[] = {80, 65535};
  process->SetUInt16Array("ports", ports, 2);
  // The property exists but has no elements, which is different from a property that was not set.
  process->SetInt32Array("none", nullptr, 0);
  // Deliberately out of order. Halving looks at the middle 1 first, so 1 is found, while a search
  // for 9 moves right and misses the 9 at the front.
  const int32_t unsorted[] = {9, 1, 5};
  process->SetInt32Array("unsorted", unsorted, 3);
  static const char* const kNames[] = {"a", "bc", "def"};
  Z::Props::View names[3];
  // A view is a length and a pointer; the length leaves out the terminator, giving 1, 2 and 3
  // here.
  for (int i = 0; i < 3; ++i) names[i] = Z::Props::View{static_cast<uint16_t>(std::strlen(kNames[i])), kNames[i]};
  process->SetStringArray("names", names, 3);
  static const char16_t* const kWide[] = {u"x.exe", u"yy.dll"};
  // Lengths count 16-bit units, not bytes: 5 for x.exe and 6 for yy.dll.
  Z::Props::View wide[2] = {{5, kWide[0]}, {6, kWide[1]}};
  process->SetWStringArray("modules", wide, 2);
  const uint8_t blob[] = {0xAB, 0xCD};
  process->SetBlob("hash", blob, 2);
  // Unlike the blob above, this keeps its array type, so it reads back as "uint8[] 7,8" and not as
  // hex.
  const uint8_t bytes[] = {7, 8};
  process->SetUInt8Array("bytes", bytes, 2);

  Z::Props::PropsV1* parent = chain.Level(1);
  parent->SetUInt32("pid", 500);
  parent->SetString("file.path", "C:\\Windows\\explorer.exe");
  // The process has no user.sid, so a "*." lookup that starts there ends at this one.
  parent->SetString("user.sid", "S-1-5-21-1");

  Z::Props::PropsV1* grandparent = chain.Level(2);
  grandparent->SetUInt32("pid", 4);
  grandparent->SetString("file.path", "C:\\Windows\\System32\\smss.exe");
  grandparent->SetString("user.sid", "S-1-5-18");
}

// One instance serves a whole table of texts. It keeps one reference to each service and function
// object and gives them up in its destructor.
class Functions {
 public:
  // Members are initialised in declaration order, so record is complete before bounds takes its
  // address and size.
  Functions()
      : envVars(TestSupport::FakeEnvVars::Make(nullptr)),
        paths(TestSupport::FakePaths::Make(nullptr)),
        shortNames(TestSupport::FakeShortNames::Make(nullptr)),
        record(FixtureRecord()),
        bounds{record.bytes.data(), record.Size()},
        chain(3) {
    FillChain(chain);
    envVars->Set("SystemRoot", "C:\\Windows");
    envVars->Set("Temp", "C:\\Temp");
    // The objects get their memory from env, and those that need a service are handed the same
    // fakes the destructor later inspects.
    cast = Z::Expr::CastFunction::Create(env.get());
    zpath = Z::Expr::ZPathFunction::Create(env.get(), paths, shortNames);
    operation = Z::Expr::OperationFunction::Create(env.get());
    intersect = Z::Expr::IntersectFunction::Create(env.get());
    staticEnv = Z::Expr::StaticEnvVarsFunction::Create(env.get(), envVars);
    envFunction = Z::Expr::EnvVarsFunction::Create(env.get(), envVars);
    props = Z::Expr::PropsFunction::Create(env.get());
  }
  ~Functions() {
    // The functions go first, so buffers they still hold are returned before the counts are
    // checked. The services are released last because the checks read them.
    for (Z::Expr::IFunction* f : All()) f->Release();
    EXPECT_EQ(envVars->LiveBuffers(), 0) << "expansions not given back";
    EXPECT_EQ(paths->LiveBuffers(), 0) << "conversions not given back";
    envVars->Release();
    paths->Release();
    shortNames->Release();
  }
  // A copy would release the same pointers twice, and its bounds would still point into the other
  // object's record.
  Functions(const Functions&) = delete;
  Functions& operator=(const Functions&) = delete;

  // Serves both the compile table and the destructor, so a function object missing from this list
  // could not be compiled against and would leak.
  std::vector<Z::Expr::IFunction*> All() const {
    return {cast, zpath, operation, intersect, staticEnv, envFunction, props};
  }

  // The compile table, the operation function noting into `usage` (null: nothing noted).
  std::vector<Z::Expr::FunctionEntry> CompileTable(Z::Expr::UsageRecord* usage = nullptr) const {
    std::vector<Z::Expr::FunctionEntry> table;
    for (Z::Expr::IFunction* f : All()) {
      // The context word is the usage record for the operation function and zero for the others;
      // compiling does not need the chain.
      table.push_back({f, f == operation ? reinterpret_cast<uintptr_t>(usage) : 0});
    }
    return table;
  }
  // The run table leaves out what only compiles.
  std::vector<Z::Expr::FunctionEntry> RunTable() {
    // The path and static environment functions are absent, so a call to them left in the bytecode
    // could not be served. The operation function gets the address of bounds, not a copy, so a
    // test can replace the bounds before it calls Run.
    return {{cast, 0},
            {operation, reinterpret_cast<uintptr_t>(&bounds)},
            {intersect, 0},
            {envFunction, 0},
            {props, chain.Context()}};
  }

  Compiled Compile(const std::string& text, Z::Expr::UsageRecord* usage = nullptr) {
    const auto table = CompileTable(usage);
    return CompileText(text, env.get(), table.data(), static_cast<uint16_t>(table.size()));
  }

  // Compiled, prepared and run; the value may point into the bytes, the record or the chain.
  Evaluated Run(const std::string& text) {
    Evaluated out;
    Compiled compiled = Compile(text);
    out.status = compiled.status;
    if (out.status != 0) return out;
    // The bytes travel with the result, because the value may point into them.
    out.bytes = std::move(compiled.bytes);
    return RunBytes(std::move(out));
  }
  // Prepare comes before Run, and a refusal is returned without running. The value stack is local
  // and gone on return.
  Evaluated RunBytes(Evaluated out) {
    out.status = Z::Expr::Prepare(out.bytes.data(), out.bytes.size());
    if (out.status != 0) return out;
    const auto table = RunTable();
    std::vector<Z::Expr::StackValue> stack(Z::Expr::kStackSlots);
    const Z::Expr::RunContext context{env.get(), table.data(), static_cast<uint16_t>(table.size())};
    out.status = Z::Expr::Run(stack.data(), stack.size(), out.bytes.data(), out.bytes.size(), &context, &out.value);
    return out;
  }

  NanoEnv env;  // goes last
  // Plain pointers to counted objects, released by the destructor.
  TestSupport::FakeEnvVars* envVars;
  TestSupport::FakePaths* paths;
  TestSupport::FakeShortNames* shortNames;
  // Must stay declared before bounds, whose initialiser reads it.
  TestSupport::BuiltRecord record;
  Z::QB::RecordBounds bounds;  // what the run table hands the operation function
  TestSupport::PropsChain chain;
  Z::Expr::CastFunction* cast;
  Z::Expr::ZPathFunction* zpath;
  Z::Expr::OperationFunction* operation;
  Z::Expr::IntersectFunction* intersect;
  Z::Expr::StaticEnvVarsFunction* staticEnv;
  Z::Expr::EnvVarsFunction* envFunction;
  Z::Expr::PropsFunction* props;
};

// A value as the tables write it: "int32 -5", "string \"a\"", "wstring \"b\"", "blob 0A0B",
// "int64[] 1,2", "string[] a,bc", "bool true", "none".
inline std::string Describe(const Z::Expr::StackValue& v) {
  using namespace Z::Expr;
  // Indexed by tag minus kOpBool, so the order must follow the opcodes. Array branches describe
  // each element through this same function and strip its type name.
  static const char* const kNames[] = {"bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                                       "uint64", "float", "double", "char", "wchar", "string", "wstring", "blob"};
  if (v.tag == 0) return "none";
  if (v.tag == kOpBool) return Truth(v) ? "bool true" : "bool false";
  if (v.tag >= kOpInt8 && v.tag <= kOpUInt64) {
    // Widening extends signed types by sign, and the tag then decides how the 64 bits print: an
    // int8 shows -5, while a uint64 with all bits set shows 18446744073709551615.
    const uint64_t n = WidenKnownInteger(v);
    return std::string(kNames[v.tag - kOpBool]) + " " +
           (IsSignedIntegerTag(v.tag) ? std::to_string(static_cast<int64_t>(n)) : std::to_string(n));
  }
  // Characters print as numbers, so 'x' gives "char 120" and unprintable ones stay readable.
  if (v.tag == kOpChar) return "char " + std::to_string(static_cast<int8_t>(v.value));
  if (v.tag == kOpWChar) return "wchar " + std::to_string(static_cast<uint16_t>(v.value));
  // Read once the scalar tags are dealt with, since the count belongs to texts, blobs and arrays.
  const uint16_t count = ArrayCount(v);
  if (v.tag == kOpString) return "string \"" + std::string(static_cast<const char*>(v.data), count) + "\"";
  if (v.tag == kOpWString) {
    std::u16string units;
    for (uint16_t i = 0; i < count; ++i) units += LoadElement<char16_t>(v.data, i);
    return "wstring \"" + TestSupport::Narrow(units) + "\"";
  }
  if (v.tag == kOpBlob) {
    // A null pointer is told apart from an empty blob, which prints as "blob " with nothing after
    // it.
    std::string hex = v.data == nullptr ? "blob (null)" : "blob ";
    for (uint16_t i = 0; i < count; ++i) {
      static const char kDigits[] = "0123456789ABCDEF";
      const uint8_t b = static_cast<const uint8_t*>(v.data)[i];
      // High half first, so 0xAB prints as AB.
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }
  if (ArrayElementWidth(v.tag) != 0) {
    // Finds the element's tag from the array's. Character arrays are mapped by name; for the
    // others the element tag lies 15 below.
    const uint32_t element = v.tag == kOpCharArray    ? uint32_t{kOpChar}
                             : v.tag == kOpWCharArray ? uint32_t{kOpWChar}
                                                      : v.tag - 15;
    std::string out = std::string(kNames[element - kOpBool]) + "[] ";
    for (uint16_t i = 0; i < count; ++i) {
      // Cleared first, because the copy fills just the element's width. The copy also works when
      // the element is not aligned.
      uint64_t bits = 0;
      std::memcpy(&bits, static_cast<const uint8_t*>(v.data) + i * ArrayElementWidth(v.tag), ArrayElementWidth(v.tag));
      std::string one = Describe(ScalarValue(element, bits));
      // Cuts through the first space, so "int32 5" adds "5" and the whole reads "int32[] 1,5,9".
      out += (i != 0 ? "," : "") + one.substr(one.find(' ') + 1);
    }
    return out;
  }
  if (IsTextArrayOpcode(v.tag)) {
    const uint32_t element = v.tag - (kOpStringArray - kOpString);
    std::string out = std::string(kNames[element - kOpBool]) + "[] ";
    for (uint16_t i = 0; i < count; ++i) {
      const TextElement e = LoadTextElement(v, i);
      std::string one = Describe(DataValue(element, e.length, e.data));
      // Cutting at the first space keeps spaces inside the text itself.
      one = one.substr(one.find(' ') + 1);
      // Drops the quotes of text elements; blob elements have none and stay as they are.
      if (one.size() >= 2 && one.front() == '"') one = one.substr(1, one.size() - 2);
      out += (i != 0 ? "," : "") + one;
    }
    return out;
  }
  // Other tags show their number, so a mismatch still says what came back.
  return "tag " + std::to_string(v.tag);
}

}  // namespace ZTest
