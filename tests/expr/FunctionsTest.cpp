// Every function of the kit through the compiler and the virtual machine: texts evaluated over
// a small driver record and a three-level property chain, each with its result, its default or
// its error.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/expr/FunctionsFixture.h"

namespace {

// One expression with its expected outcome. Failing rows leave the value empty, and Check does not
// look at it.
struct Row {
  const char* text;
  uint32_t status;     // 5: the compile fails; other statuses: the run's
  const char* value;   // the result when the status is 0
};

// Runs the rows in order on one fixture. The value is compared just when both statuses are 0:
// after a failure there is no result to describe, and the status mismatch has already been
// reported.
void Check(ZTest::Functions& f, const Row* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    // Holds the program bytes as well, so it must live until Describe has read the value.
    const ZTest::Evaluated run = f.Run(row.text);
    EXPECT_EQ(run.status, row.status) << row.text;
    if (run.status == 0 && row.status == 0) {
      EXPECT_EQ(ZTest::Describe(run.value), row.value) << row.text;
    }
  }
}

// Casts keep the low bits of the target width. 300 is 0x12C, whose low byte 0x2C makes int8 44;
// 65000 as int16 is 65000 - 65536 = -536; 0x3A9 as int8 keeps 0xA9, which is -87. Widening follows
// the source's sign, so char(-1) becomes 65535 as uint16. The cast to bool is different: it tests
// the whole value, so bool(256) is true, while bool(int8(256)) is false because the inner cast has
// already left zero.
TEST(Functions, Casts) {
  // Literals fold while compiling; a negative number is an operator, so it converts at run time.
  const Row rows[] = {
      {"int8(300)", 0, "int8 44"},
      {"uint8(-1)", 0, "uint8 255"},
      {"int32(uint16(65535))", 0, "int32 65535"},
      {"int32(int16(-1))", 0, "int32 -1"},
      {"uint16(char(-1))", 0, "uint16 65535"},
      {"uint16('a')", 0, "uint16 97"},
      {"bool(256)", 0, "bool true"},
      {"bool(0)", 0, "bool false"},
      {"bool(int8(256))", 0, "bool false"},
      {"int32(true)", 0, "int32 1"},
      {"char(321)", 0, "char 65"},
      {"wchar(-1)", 0, "wchar 65535"},
      {"uint64(-1)", 0, "uint64 18446744073709551615"},
      {"int64(4294967295)", 0, "int64 4294967295"},
      {"uint32(oprval(5))", 0, "uint32 4294897296"},
      {"int64(oprval(6))", 0, "int64 4000000000"},
      {"int16(oprval(4))", 0, "int16 -536"},
      {"uint8(oprval(0))", 0, "uint8 1"},
      {"int8(oprval(10))", 0, "int8 -87"},
      {"int32(\"1\")", 5, ""},
      {"int32(L\"1\")", 5, ""},
      {"int32([1, 2])", 5, ""},
      {"int32(oprval(11))", 16, ""},
      {"int32(oprval(13))", 16, ""},
      {"int32(1, 2)", 5, ""},
  };
  // The status shows when the argument's type is known: text and array literals are refused while
  // compiling (5), but what oprval returns is seen only at run time (16).
  ZTest::Functions f;
  Check(f, rows, std::size(rows));
}

// Array literals are sorted while compiling, so 5 is found in [9, 1, 5], whereas the property
// holding the same numbers stays unsorted. Integers of different types can match: int16(-1) finds
// 65535 among the uint16 ports, and true finds 1. The int64 literal 300 does not match 44, though,
// unless int8 has cut it down first.
TEST(Functions, Intersect) {
  // Kinds must agree: narrow with wide text, text with integers or a character with integers gives
  // 16, and so does a second argument that is not an array. The _ci form takes characters and
  // texts but refuses integers and blobs. In the wildcard forms the first argument is the pattern:
  // "*" stops at a backslash, "**" crosses it, "?" stands for one character, and "&*" means a
  // literal asterisk.
  const Row rows[] = {
      {"intersect(5, [9, 1, 5])", 0, "bool true"},
      {"intersect(4, [9, 1, 5])", 0, "bool false"},
      {"intersect(-1, [-1, 18446744073709551615])", 0, "bool true"},
      {"intersect(oprval(5), [3, -70000])", 0, "bool true"},
      {"intersect(5, prop(\"ids\"))", 0, "bool true"},
      {"intersect(uint8(9), prop(\"ids\"))", 0, "bool true"},
      {"intersect(true, prop(\"ids\"))", 0, "bool true"},
      {"intersect(2, prop(\"ids\"))", 0, "bool false"},
      {"intersect(int16(-1), prop(\"ports\"))", 0, "bool true"},
      {"intersect(5, prop(\"none\"))", 0, "bool false"},
      {"intersect(int8(300), [44])", 0, "bool true"},
      {"intersect(300, [44])", 0, "bool false"},
      // Arrays are searched by halving as they come: an unsorted one hides its elements.
      {"intersect(1, prop(\"unsorted\"))", 0, "bool true"},
      {"intersect(9, prop(\"unsorted\"))", 0, "bool false"},
      {"intersect('c', ['c', 'a'])", 0, "bool true"},
      {"intersect('C', ['c', 'a'])", 0, "bool false"},
      {"intersect(L'z', [L'z'])", 0, "bool true"},
      {"intersect(\"bc\", [\"def\", \"bc\", \"a\"])", 0, "bool true"},
      {"intersect(\"BC\", [\"def\", \"bc\", \"a\"])", 0, "bool false"},
      {"intersect(\"b\", [\"def\", \"bc\", \"a\"])", 0, "bool false"},
      {"intersect(L\"yy\", [L\"x\", L\"yy\"])", 0, "bool true"},
      {"intersect(oprval(13), [`0102`, `010203`])", 0, "bool true"},
      {"intersect(oprval(13), [`0102`, `01020304`])", 0, "bool false"},
      // Text arrays of properties hand out their own entries.
      {"intersect(\"bc\", prop(\"names\"))", 0, "bool true"},
      {"intersect(\"def\", prop(\"names\"))", 0, "bool true"},
      {"intersect(\"d\", prop(\"names\"))", 0, "bool false"},
      {"intersect(L\"yy.dll\", prop(\"modules\"))", 0, "bool true"},
      {"intersect(\"a\", prop(\"ids\"))", 16, ""},
      {"intersect(5, \"abc\")", 16, ""},
      {"intersect(5, 5)", 16, ""},
      {"intersect(L\"a\", [\"a\"])", 16, ""},
      {"intersect('a', [1])", 16, ""},
      {"intersect(5)", 5, ""},

      {"intersect_ci('C', ['c', 'a'])", 0, "bool true"},
      {"intersect_ci(L'Z', [L'z'])", 0, "bool true"},
      {"intersect_ci(\"BC\", [\"def\", \"bc\", \"a\"])", 0, "bool true"},
      {"intersect_ci(\"DEF\", prop(\"names\"))", 0, "bool true"},
      {"intersect_ci(L\"X.EXE\", prop(\"modules\"))", 0, "bool true"},
      {"intersect_ci(\"bcd\", [\"def\", \"bc\", \"a\"])", 0, "bool false"},
      // ["B", "a"] in byte order is ["A", "B"] out of order once folded: halving misses "B".
      {"intersect_ci(\"b\", [\"a\", \"B\"])", 0, "bool false"},
      {"intersect_ci(\"a\", [\"a\", \"B\"])", 0, "bool true"},
      {"intersect_ci(5, [5])", 16, ""},
      {"intersect_ci(oprval(13), [`010203`])", 16, ""},

      {"intersect_wildmat(\"*.exe\", [\"a.dll\", \"b.exe\"])", 0, "bool true"},
      {"intersect_wildmat(\"*.EXE\", [\"a.dll\", \"b.exe\"])", 0, "bool false"},
      {"intersect_wildmat_ci(\"*.EXE\", [\"a.dll\", \"b.exe\"])", 0, "bool true"},
      {"intersect_wildmat(\"*.exe\", [\"dir\\\\b.exe\"])", 0, "bool false"},
      {"intersect_wildmat(\"**.exe\", [\"dir\\\\b.exe\"])", 0, "bool true"},
      {"intersect_wildmat(\"&*\", [\"*\", \"a\"])", 0, "bool true"},
      {"intersect_wildmat(\"&*\", [\"a\", \"b\"])", 0, "bool false"},
      {"intersect_wildmat(L\"*.dll\", prop(\"modules\"))", 0, "bool true"},
      {"intersect_wildmat_ci(L\"X.*\", prop(\"modules\"))", 0, "bool true"},
      {"intersect_wildmat(\"d?f\", prop(\"names\"))", 0, "bool true"},
      {"intersect_wildmat(L\"*\", [\"a\"])", 16, ""},
      {"intersect_wildmat(\"*\", prop(\"ids\"))", 16, ""},
      {"intersect_wildmat_ci(oprval(13), [`01`])", 16, ""},
  };
  ZTest::Functions f;
  Check(f, rows, std::size(rows));
}

// The rows follow the indexes of FixtureRecord. An absent text or array still counts as a value:
// index 15 reads as an empty string and 16 as a null blob, both with status 0. Index 20 is the
// first one past the end. The path, ext and usid variants return the same value as oprval would.
TEST(Functions, OperationValues) {
  // A default keeps its own type, not that of the value it replaces, so the literal 7 comes back
  // as int64. The pattern "**.exe" matches C:\Temp\a.exe, but "*.exe" does not, because of the
  // backslashes.
  const Row rows[] = {
      {"oprval_count()", 0, "uint64 20"},
      {"oprval(0)", 0, "bool true"},
      {"oprval(1)", 0, "int8 -5"},
      {"oprval(2)", 0, "uint8 200"},
      {"oprval(3)", 0, "int16 -300"},
      {"oprval(4)", 0, "uint16 65000"},
      {"oprval(5)", 0, "int32 -70000"},
      {"oprval(6)", 0, "uint32 4000000000"},
      {"oprval(7)", 0, "int64 -5000000000"},
      {"oprval(8)", 0, "uint64 18446744073709551615"},
      {"oprval(9)", 0, "char 120"},
      {"oprval(10)", 0, "wchar 937"},
      {"oprval(11)", 0, "string \"C:\\Temp\\a.exe\""},
      {"oprval(12)", 0, "wstring \"C:\\Temp\\b.dll\""},
      {"oprval(13)", 0, "blob 010203"},
      {"oprval(15)", 0, "string \"\""},
      {"oprval(16)", 0, "blob (null)"},
      {"oprval(19)", 0, "string \"\""},
      {"oprval(uint8(3))", 0, "int16 -300"},
      {"oprvalpath(11)", 0, "string \"C:\\Temp\\a.exe\""},
      {"oprvalext(12)", 0, "wstring \"C:\\Temp\\b.dll\""},
      {"oprvalusid(13)", 0, "blob 010203"},
      // No stack form, past the end, a negative or bool index: the default, or 16 without one.
      {"oprval(14)", 16, ""},
      {"oprval(14, 7)", 0, "int64 7"},
      {"oprval(17)", 16, ""},
      {"oprval(17, \"d\")", 0, "string \"d\""},
      {"oprval(18, 'q')", 0, "char 113"},
      {"oprval(20)", 16, ""},
      {"oprval(20, L\"x\")", 0, "wstring \"x\""},
      {"oprval(20, true)", 0, "bool true"},
      {"oprval(-1)", 16, ""},
      {"oprval(-1, 3)", 0, "int64 3"},
      {"oprval(true, 2)", 0, "int64 2"},
      {"oprval(\"1\", 2)", 0, "int64 2"},
      // Defaults take scalars, texts, blobs and uint8 arrays; other arrays they do not.
      {"oprval(20, oprval(13))", 0, "blob 010203"},
      {"oprval(14, `0A0B`)", 0, "blob 0A0B"},
      {"oprval(20, prop(\"hash\"))", 0, "blob ABCD"},
      {"oprval(20, prop(\"bytes\"))", 0, "uint8[] 7,8"},
      {"oprval(20, [1, 2])", 16, ""},
      {"oprval(20, prop(\"ids\"))", 16, ""},
      {"oprval(1) == -5 && oprval(11) ## \"**.exe\"", 0, "bool true"},
      {"oprval(11) ## \"*.exe\"", 0, "bool false"},
      // A default holding a short-circuit cannot be stepped over to find the index.
      {"oprval(1, true || false)", 5, ""},
      {"oprval()", 5, ""},
      {"oprval_count(1)", 5, ""},
  };
  ZTest::Functions f;
  Check(f, rows, std::size(rows));
}

// The record the function is handed need not have passed the check: an offset that leads out
// of it reads as no values, a text whose block lies outside it reads empty. Each record lies in
// a block of exactly its size, so that a read past its end shows.
TEST(Functions, OperationValuesStayInsideTheRecord) {
  using TestSupport::BuiltRecord;
  // Starts from a good record and applies one change, so a case fails for that change alone.
  const auto hostile = [](auto change) {
    BuiltRecord record = ZTest::FixtureRecord();
    change(record);
    // Copying gives the shortened record a block of its own size; after resize alone, the old and
    // larger block would remain behind it.
    return std::vector<uint8_t>(record.bytes.begin(), record.bytes.end());
  };
  // A bad values offset, an impossible value count or a record cut to 100 bytes makes the whole
  // list empty: the count is 0 and defaults apply, even for index 3, which the record does hold. A
  // bad text or blob affects just that value, which reads as empty or null with status 0, while
  // its neighbours and the count of 20 stay as they were.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Row> rows;
  } cases[] = {
      {"values offset far out",
       hostile([](BuiltRecord& r) { r.Put<uint32_t>(offsetof(Z::QB::DriverRecord, Values), 0x40000000); }),
       {{"oprval_count()", 0, "uint64 0"}, {"oprval(0)", 16, ""}, {"oprval(0, 7)", 0, "int64 7"}}},
      {"more values than the record holds", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.values, 0x10000000); }),
       {{"oprval_count()", 0, "uint64 0"}, {"oprval(3, 'z')", 0, "char 122"}}},
      {"a text block far out", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.value[11] + 8, 0x40000000); }),
       {{"oprval(11)", 0, "string \"\""}, {"oprval(1)", 0, "int8 -5"}, {"oprval_count()", 0, "uint64 20"}}},
      {"a wide text longer than the record", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.valueData[12], 0x7FFFFFFF); }),
       {{"oprval(12)", 0, "wstring \"\""}, {"oprval(13)", 0, "blob 010203"}}},
      {"a blob past the end", hostile([](BuiltRecord& r) { r.Put<uint32_t>(r.at.valueData[13], 0x00FFFFFF); }),
       {{"oprval(13)", 0, "blob (null)"}}},
      {"shorter than the fixed part", hostile([](BuiltRecord& r) { r.bytes.resize(100); }),
       {{"oprval_count()", 0, "uint64 0"}, {"oprval(0, 1)", 0, "int64 1"}}},
  };
  for (const auto& c : cases) {
    // Several cases share the same texts, so a failure needs the case's name to be told apart.
    SCOPED_TRACE(c.what);
    ZTest::Functions f;
    // Replaces the good record. The run table passes the address of bounds, so the next Run sees
    // the change, and the bytes stay owned by cases.
    f.bounds = {c.bytes.data(), c.bytes.size()};
    Check(f, c.rows.data(), c.rows.size());
  }
}

// A "parent." prefix steps up one level, and stepping past the third gives none, not an error.
// "*." takes the nearest level that has the property: the process lacks user.sid, so the parent's
// is returned, while *.pid stops at the process. A missing property is none, and none is neither
// equal nor unequal to 5. The score exists, but a double has no stack form, so reading it gives 16
// while prop_exists is true.
TEST(Functions, Properties) {
  // propchainmatch is true as soon as one level satisfies the operator, so "!=" 1000 holds because
  // of the parent's 500, and "!#" fails when the three paths all match. The fourth argument is the
  // first level and the fifth the number of levels: 1, 1 tests just 500, and 0, 0 tests nothing,
  // so even 1000 fails. A start of -3 with a count of -1 still reaches the grandparent's 4, and a
  // start of 3 lies beyond the chain.
  const Row rows[] = {
      {"prop(\"pid\")", 0, "uint32 1000"},
      {"prop(\"parent.pid\")", 0, "uint32 500"},
      {"prop(\"parent.parent.pid\")", 0, "uint32 4"},
      {"prop(\"parent.parent.parent.pid\")", 0, "none"},
      {"prop(\"parent.file.path\")", 0, "string \"C:\\Windows\\explorer.exe\""},
      {"prop(\"*.user.sid\")", 0, "string \"S-1-5-21-1\""},
      {"prop(\"*.parent.parent.user.sid\")", 0, "string \"S-1-5-18\""},
      {"prop(\"*.pid\")", 0, "uint32 1000"},
      {"prop(\"parent_pid\")", 0, "none"},
      {"prop(\"title\")", 0, "wstring \"Notes\""},
      {"prop(\"elevated\")", 0, "bool true"},
      {"prop(\"hash\")", 0, "blob ABCD"},
      {"prop(\"ids\")", 0, "int32[] 1,5,9"},
      {"prop(\"ports\")", 0, "uint16[] 80,65535"},
      {"prop(\"names\")", 0, "string[] a,bc,def"},
      {"prop(\"modules\")", 0, "wstring[] x.exe,yy.dll"},
      {"prop(\"score\")", 16, ""},
      {"prop(\"missing\")", 0, "none"},
      {"prop(\"missing\", 5)", 0, "int64 5"},
      {"prop(\"missing\", L\"x\")", 0, "wstring \"x\""},
      {"prop(\"missing\", [2, 1])", 0, "int64[] 1,2"},
      {"prop(\"missing\", [\"b\"])", 0, "string[] b"},
      {"prop(\"missing\", prop(\"missing\"))", 0, "none"},
      {"prop(\"missing\", prop(\"score\"))", 16, ""},
      {"prop(\"missing\") == 5", 0, "bool false"},
      {"prop(\"missing\") != 5", 0, "bool false"},
      {"prop(\"pid\") > 999", 0, "bool true"},
      {"prop(oprval(11))", 5, ""},
      {"prop(\"pid\", true || false)", 5, ""},
      {"prop_exists(\"pid\")", 0, "bool true"},
      {"prop_exists(\"parent.user.sid\")", 0, "bool true"},
      {"prop_exists(\"user.sid\")", 0, "bool false"},
      {"prop_exists(\"score\")", 0, "bool true"},
      {"prop_exists(5)", 5, ""},
      {"prop_parents_count()", 0, "uint16 3"},
      {"prop_parents_count(1)", 5, ""},

      {"propchainmatch(\"pid\", \">\", 4)", 0, "bool true"},
      {"propchainmatch(\"pid\", \">\", 1000)", 0, "bool false"},
      {"propchainmatch(\"pid\", \"==\", 1000, 1)", 0, "bool false"},
      {"propchainmatch(\"pid\", \"==\", 4, 1)", 0, "bool true"},
      {"propchainmatch(\"pid\", \"==\", 500, 1, 1)", 0, "bool true"},
      {"propchainmatch(\"pid\", \"==\", 4, 1, 1)", 0, "bool false"},
      {"propchainmatch(\"pid\", \"==\", 1000, 0, 0)", 0, "bool false"},
      {"propchainmatch(\"pid\", \"==\", 4, -3, -1)", 0, "bool true"},
      {"propchainmatch(\"pid\", \"==\", 4, 0, 99)", 0, "bool true"},
      {"propchainmatch(\"pid\", \"==\", 4, 3)", 0, "bool false"},
      {"propchainmatch(\"pid\", \"!=\", 1000)", 0, "bool true"},
      {"propchainmatch(\"pid\", \"<\", 5)", 0, "bool true"},
      {"propchainmatch(\"pid\", \"<=\", 4)", 0, "bool true"},
      {"propchainmatch(\"pid\", \">=\", 1001)", 0, "bool false"},
      {"propchainmatch(\"pid\", \">=\", 1000)", 0, "bool true"},
      {"propchainmatch(\"file.path\", \"==\", \"C:\\\\Windows\\\\explorer.exe\")", 0, "bool true"},
      {"propchainmatch(\"file.path\", \"===\", \"c:\\\\windows\\\\EXPLORER.exe\")", 0, "bool true"},
      {"propchainmatch(\"file.path\", \"!==\", \"c:\\\\windows\\\\notepad.exe\")", 0, "bool true"},
      {"propchainmatch(\"file.path\", \"##\", \"**\\\\EXPLORER.EXE\")", 0, "bool false"},
      {"propchainmatch(\"file.path\", \"###\", \"**\\\\EXPLORER.EXE\")", 0, "bool true"},
      {"propchainmatch(\"file.path\", \"!#\", \"**.exe\")", 0, "bool false"},
      {"propchainmatch(\"file.path\", \"!##\", \"**\\\\NOTEPAD.EXE\")", 0, "bool true"},
      {"propchainmatch(\"file.path\", \"!##\", \"**.EXE\")", 0, "bool false"},
      // Unlike kinds and prefixes: no match, no failure.
      {"propchainmatch(\"pid\", \"==\", \"1000\")", 0, "bool false"},
      {"propchainmatch(\"pid\", \"!=\", \"1000\")", 0, "bool false"},
      {"propchainmatch(\"parent.pid\", \"==\", 500)", 0, "bool false"},
      {"propchainmatch(\"score\", \"==\", 1)", 0, "bool false"},
      {"propchainmatch(\"pid\", \"=~\", 4)", 16, ""},
      {"propchainmatch(\"pid\", \" ==\", 4)", 16, ""},
      {"propchainmatch(1, \"==\", 1)", 16, ""},
      {"propchainmatch(\"pid\", L\"==\", 1)", 16, ""},
      {"propchainmatch(\"pid\", \"==\", 1, \"0\")", 16, ""},
      {"propchainmatch(\"pid\", \"==\", 1, 0, true)", 16, ""},
      {"propchainmatch(\"pid\", \"==\")", 5, ""},
  };
  // prop and prop_exists refuse a name that is not a text literal while compiling (5).
  // propchainmatch checks its operands when run, so an unknown operator, a wide operator or a
  // level that is not an integer gives 16.
  ZTest::Functions f;
  Check(f, rows, std::size(rows));
}

// The conversions and senv are carried out while compiling, since the run table does not serve
// them. They therefore need literals, flag included, and dos2nt(oprval(11)) fails with 5. path
// hands its argument on unchanged and leaves no call behind, so it accepts a run-time value.
// Converted paths come out wide even when the input was narrow.
TEST(Functions, PathsAndEnvironment) {
  // The flag is judged by its lowest bit: 1, 3 and 'a' (97) keep the unconvertible path, while 0
  // and 2 fail like no flag at all.
  const Row rows[] = {
      {"dos2nt(\"C:\\\\Windows\")", 0, "wstring \"\\Device\\HarddiskVolume1\\Windows\""},
      {"dos2nt(L\"d:\\\\x\")", 0, "wstring \"\\Device\\HarddiskVolume2\\x\""},
      {"nt2dos(\"\\\\Device\\\\HarddiskVolume2\\\\y\")", 0, "wstring \"D:\\y\""},
      {"dos2vg(\"C:\\\\a\")", 0, "wstring \"\\??\\Volume{c0c0c0c0-0000-4000-8000-000000000001}\\a\""},
      {"vg2dos(L\"\\\\??\\\\Volume{d0d0d0d0-0000-4000-8000-000000000002}\")", 0, "wstring \"D:\""},
      {"dos2nt(\"C:\\\\x\", true)", 0, "wstring \"\\Device\\HarddiskVolume1\\x\""},
      // A path the service cannot convert: kept when bit 0 of the flag is set, else no compile.
      {"dos2nt(\"Q:\\\\x\", 1)", 0, "wstring \"Q:\\x\""},
      {"dos2nt(\"Q:\\\\\xC3\xA9\", 'a')", 0, "wstring \"Q:\\\xC3\xA9\""},
      {"dos2nt(L\"Q:\\\\x\", 3)", 0, "wstring \"Q:\\x\""},
      {"dos2nt(\"Q:\\\\x\")", 5, ""},
      {"dos2nt(\"Q:\\\\x\", 0)", 5, ""},
      {"dos2nt(\"Q:\\\\x\", 2)", 5, ""},
      {"dos2nt(\"C:\\\\x\", \"1\")", 5, ""},
      {"dos2nt(\"C:\\\\x\", oprval(0))", 5, ""},
      {"dos2nt(oprval(11))", 5, ""},
      {"path(\"C:\\\\Program Files\\\\*.exe\")", 0, "string \"C:\\Program Files\\*.exe\""},
      {"path(oprval(12))", 0, "wstring \"C:\\Temp\\b.dll\""},
      {"senv(\"%SystemRoot%\\\\System32\")", 0, "string \"C:\\Windows\\System32\""},
      {"senv(L\"%SYSTEMROOT%\")", 0, "wstring \"C:\\Windows\""},
      {"senv(\"%Unknown%\")", 0, "string \"%Unknown%\""},
      {"senv(5)", 5, ""},
      {"env(\"%Temp%\\\\x\")", 0, "string \"C:\\Temp\\x\""},
      {"env(L\"%temp%\")", 0, "wstring \"C:\\Temp\""},
      {"env(oprval(11))", 5, ""},
      // The hub's catalog condition: the program keeps only the final wide literal.
      {"oprval(12) ### dos2nt(path(senv(L\"%SystemRoot%\\\\*\")))", 0, "bool false"},
      {"L\"\\\\Device\\\\HarddiskVolume1\\\\Windows\\\\a\" ### dos2nt(path(senv(L\"%SystemRoot%\\\\*\")))", 0,
       "bool true"},
  };
  // Variable names ignore case, and an unknown one keeps its percent signs. In the last two rows
  // senv yields C:\Windows\*, path passes it on and dos2nt turns it into
  // \Device\HarddiskVolume1\Windows\*. The record's C:\Temp\b.dll does not match that pattern, but
  // the device path of Windows\a does.
  ZTest::Functions f;
  Check(f, rows, std::size(rows));
}

}  // namespace
