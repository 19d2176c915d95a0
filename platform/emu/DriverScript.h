#pragma once
// A script of operations the emulated driver plays once the kit has connected, for a host that
// only loads the library (the demo): the environment variable ZSDK_DRIVER_SCRIPT names the
// script file, ZSDK_DRIVER_VERDICTS the file the verdicts go to (default: the script's path and
// ".verdicts"). Both are read when the kit loads the driver (a host's kit loads it once); the
// script then plays on a pool thread of its own, step after step, each operation reported as
// DriverEmulator::Report does.
//
// The script: one step a line, "#" starts a comment, fields are key=value (a value in double
// quotes may hold spaces; numbers are decimal or 0x hexadecimal):
//
//   wait connect [ms=30000]     the kit connected and enabled its services (before the first
//                               operation, this wait is implied)
//   wait rules [ms=30000]       the kit sent rules (a process block or the persistent image)
//                               since the step before (the first: since it loaded the driver):
//                               its policy is in force
//   sleep ms=100
//   start name=tool pid=1000 image=C:\Tools\tool.exe [creator=4] [nt=\Device\...] [command="..."]
//      [scanid=7]                the driver then opens the image for the kit by that scan id
//                                and reports its size
//   stop name=end pid=1000
//   op name=write class=1 id=2 [pre|post|log] pid=1000 [thread=1004] [actions=2]
//      [low] v0=wstr:C:\Users\ann\doc.txt v1=u32:5
//
// Every operation may ask for a log entry and an event: trigger=1, 2 or 3.
//
// Values v<index>=<type>:<text> take the types bool, i32, u32, i64, u64, str, wstr and bytes
// (hexadecimal). A pre-operation asks a verdict for each bit of its actions.
//
// The verdicts: one line a step, as it ends, then "end <steps> steps":
//
//   write denied by=kit condition=815 item=2:deny:kit:production:815 listed=815
//   tool allowed by=kit condition=0 item=1:allow:kit:production:0
//   note delivered listed=816
//   wait rules ok
//   bad error: line 7: unknown step "jump"
//
// "by" and "condition" name the item that decided (the first that denies in production, else
// the first decided): "rule" a rule condition, "kit" a handler or interceptor of the kit,
// "none" undecided. An operation that gets no answer reads "failed:<outcome>".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/emu/DriverOperation.h"

namespace Platform::Emu {

struct ScriptStep {
  enum class Kind { WaitConnect, WaitRules, Sleep, Report, Error };
  Kind kind = Kind::Error;
  uint32_t line = 0;
  std::string name;   // an operation's; the error's text for Error
  uint32_t ms = 30000;
  DriverOperation operation;
  // The image a start's scan id names, which the driver opens for the kit; empty without one.
  std::u16string scanFile;
  int64_t scanId = 0;
};

// The steps of a script's text; a line that is no step becomes an Error step in its place.
std::vector<ScriptStep> ParseScript(std::string_view text);

// The verdict line of a reported operation.
std::string VerdictLine(const std::string& name, const DriverOperation& operation, const OperationReport& report);

class DriverScript {
 public:
  // When the kit loads the driver: reads the two variables and, when a script is named and none
  // plays yet, starts playing it.
  static void OnDriverLoaded();
  // Waits until a script that plays has ended (at most `timeoutMs`); true when none plays.
  static bool WaitForEnd(uint32_t timeoutMs);
};

}  // namespace Platform::Emu
