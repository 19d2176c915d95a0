/*
 * Plays a text script of operations against the emulated driver and writes a line for each result
 * to a verdicts file. A load of the driver with ZSDK_DRIVER_SCRIPT set starts one pool callback,
 * which parses the whole script and then takes its steps in order, holding back anything but
 * pauses and error lines until the kit is connected. A faulty line becomes an error step, so it is
 * reported in its place and the others still play. The paths, the rule count at load and the
 * running flag are shared through one Playing object under its mutex; running allows one playing
 * at a time and is what WaitForEnd waits on.
 */
#include "platform/emu/DriverScript.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/TextConversion.h"
#include "platform/ThreadPool.h"
#include "platform/emu/DriverConditions.h"
#include "platform/emu/DriverControl.h"
#include "platform/emu/FilterDriver.h"

namespace Platform::Emu {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPollMs = 5;

// A line's words: blanks separate them, double quotes keep blanks inside one, "#" outside
// quotes ends the line. False for a quote left open.
bool Words(std::string_view line, std::vector<std::string>& words) {
  std::string word;
  bool quoted = false;
  // Tells an empty quoted word from no word at all: "" yields an empty word, while a run of blanks
  // yields none.
  bool any = false;
  for (const char c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        // Inside quotes everything but the closing quote is taken as it is, backslashes included,
        // so paths need no escaping and a word cannot contain a quote.
        word += c;
      }
      continue;
    }
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r') {
      if (any) words.push_back(std::move(word));
      word.clear();
      any = false;
      continue;
    }
    any = true;
    // Quotes may open in the middle of a word: image="C:\My Tools\a.exe" is one word, with the
    // quotes gone.
    if (c == '"') {
      quoted = true;
    } else {
      word += c;
    }
  }
  if (any) words.push_back(std::move(word));
  return !quoted;
}

bool Number(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  // A bare "0x" is too short for the hexadecimal form and then fails as a decimal at the x. A
  // leading zero does not mean octal: "010" is ten.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // strtoull takes "-1" and wraps it to a huge number, hence the test for a sign. The end test
  // refuses trailing text such as "5k".
  return errno == 0 && end != nullptr && *end == '\0' && text[0] != '-' && text[0] != '+';
}

bool Signed(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Decimal only, with an optional sign; "0x10" stops at the x and is refused.
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

std::u16string Wide(const std::string& text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  const auto length = static_cast<int32_t>(text.size());
  // The first call measures and the second fills. The length is passed explicitly, so no
  // terminator is counted or written.
  std::u16string wide(static_cast<size_t>(MultiByteToWideChar(kCodePageUtf8, 0, text.data(), length, nullptr, 0)),
                      u'\0');
  MultiByteToWideChar(kCodePageUtf8, 0, text.data(), length, wide.data(), static_cast<int32_t>(wide.size()));
  return wide;
}

bool Bytes(const std::string& hex, std::vector<uint8_t>& bytes) {
  // Two digits make one byte: "0aff" gives 0A and FF, while "0af" is refused. Empty text succeeds
  // with no bytes.
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint64_t byte = 0;
    if (!Number("0x" + hex.substr(i, 2), byte)) return false;
    bytes.push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

// "type:text" as a value; an empty text on failure.
std::string Value(const std::string& written, OperationValue& value) {
  // Splits at the first colon only, so wstr:C:\a keeps C:\a as its text.
  const size_t colon = written.find(':');
  if (colon == std::string::npos) return "a value needs its type, as u32:5";
  const std::string type = written.substr(0, colon);
  const std::string text = written.substr(colon + 1);
  uint64_t u = 0;
  int64_t i = 0;
  if (type == "wstr") {
    value = OperationValue::WString(Wide(text));
  } else if (type == "str") {
    value = OperationValue::String(text);
  } else if (type == "bool" && (text == "0" || text == "1" || text == "true" || text == "false")) {
    value = OperationValue::Bool(text == "1" || text == "true");
  } else if (type == "u32" && Number(text, u) && u <= UINT32_MAX) {
    value = OperationValue::UInt32(static_cast<uint32_t>(u));
  } else if (type == "u64" && Number(text, u)) {
    value = OperationValue::UInt64(u);
  } else if (type == "i32" && Signed(text, i) && i >= INT32_MIN && i <= INT32_MAX) {
    value = OperationValue::Int32(static_cast<int32_t>(i));
  } else if (type == "i64" && Signed(text, i)) {
    value = OperationValue::Int64(i);
  } else if (type == "bytes") {
    std::vector<uint8_t> bytes;
    if (!Bytes(text, bytes)) return "bytes are pairs of hexadecimal digits";
    value = OperationValue::Bytes(bytes);
  } else {
    return "\"" + written + "\" is no value of a known type";
  }
  return {};
}

// The fields of a step: key=value pairs and bare flags.
struct Fields {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  // Names that a reader asked for. Whatever is not in here at the end of a line is reported by
  // Unused, so a new field must be read through Take or Flag, or be added here by hand.
  std::vector<std::string> used;

  bool Has(const std::string& key) const { return values.count(key) != 0; }
  const std::string* Take(const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end()) return nullptr;
    used.push_back(key);
    return &it->second;
  }
  bool Flag(const std::string& flag) {
    for (const std::string& f : flags) {
      if (f == flag) {
        used.push_back(flag);
        return true;
      }
    }
    return false;
  }
  // What was given and not taken.
  std::string Unused() const {
    for (const auto& entry : values) {
      if (std::find(used.begin(), used.end(), entry.first) == used.end()) return entry.first;
    }
    for (const std::string& f : flags) {
      if (std::find(used.begin(), used.end(), f) == used.end()) return f;
    }
    return {};
  }
};

// A number field; an error text, or empty.
std::string NumberField(Fields& fields, const std::string& key, bool required, uint64_t& value, uint64_t most) {
  const std::string* text = fields.Take(key);
  // A missing optional field leaves `value` as it was, so callers put the default in it before the
  // call.
  if (text == nullptr) return required ? "\"" + key + "\" is missing" : std::string();
  if (!Number(*text, value) || value > most) return "\"" + key + "=" + *text + "\" is no number it can be";
  return {};
}

std::string Operation(const std::string& verb, Fields& fields, ScriptStep& step) {
  DriverOperation& op = step.operation;
  uint64_t pid = 0;
  // An empty text means success here and in the other field readers, so an error is passed up as
  // soon as there is one.
  if (std::string e = NumberField(fields, "pid", true, pid, UINT32_MAX); !e.empty()) return e;
  // Any step may ask for a log entry or an event, as the real driver's records do.
  uint64_t trigger = 0;
  if (std::string e = NumberField(fields, "trigger", false, trigger, UINT32_MAX); !e.empty()) return e;
  if (verb == "start") {
    ProcessStartFacts facts;
    facts.pid = static_cast<uint32_t>(pid);
    uint64_t creator = facts.creatorPid;
    if (std::string e = NumberField(fields, "creator", false, creator, UINT32_MAX); !e.empty()) return e;
    facts.creatorPid = static_cast<uint32_t>(creator);
    const std::string* image = fields.Take("image");
    if (image == nullptr || image->empty()) return "\"image\" is missing";
    facts.dosPath = Wide(*image);
    if (const std::string* nt = fields.Take("nt")) facts.ntPath = Wide(*nt);
    // The default command line is the image path in quotes; a given command replaces it whole.
    facts.commandLine = u"\"" + facts.dosPath + u"\"";
    if (const std::string* command = fields.Take("command")) facts.commandLine = Wide(*command);
    uint64_t scanId = 0;
    // The limit keeps the number positive once it is cast to int64_t.
    if (std::string e = NumberField(fields, "scanid", false, scanId, INT64_MAX); !e.empty()) return e;
    facts.scanId = static_cast<int64_t>(scanId);
    if (scanId != 0) {
      // The path is only remembered here; the file is opened when the step plays, so a script can
      // be parsed before the image exists.
      step.scanId = facts.scanId;
      step.scanFile = facts.dosPath;
    }
    // This replaces the whole operation, so the trigger has to be set after it. A start returns
    // here without reading "actions", so that field is refused on a start line.
    op = DriverOperation::ProcessStart(facts);
    op.trigger = static_cast<uint32_t>(trigger);
    return {};
  }
  if (verb == "stop") {
    op = DriverOperation::ProcessStop(static_cast<uint32_t>(pid));
  } else {
    op.pid = static_cast<uint32_t>(pid);
    op.thread = op.pid + 4;
    // Holds the default, the pid plus 4, until a "thread" field replaces it.
    uint64_t thread = op.thread;
    if (std::string e = NumberField(fields, "class", true, op.operationClass, UINT64_MAX); !e.empty()) return e;
    if (std::string e = NumberField(fields, "id", true, op.operation, UINT64_MAX); !e.empty()) return e;
    if (std::string e = NumberField(fields, "thread", false, thread, UINT32_MAX); !e.empty()) return e;
    op.thread = static_cast<uint32_t>(thread);
    // "pre" changes nothing, as it is the default; it is read so that it counts as known and
    // clashes with "post" and "log".
    const bool pre = fields.Flag("pre");
    op.post = fields.Flag("post");
    op.logOnly = fields.Flag("log");
    op.lowPriority = fields.Flag("low");
    if (static_cast<int>(pre) + static_cast<int>(op.post) + static_cast<int>(op.logOnly) > 1) {
      return "an operation is pre, post or log, one of them";
    }
    for (auto& entry : fields.values) {
      // Names that do not fit v and a number are passed over, not refused here, and then turn up
      // in Unused.
      if (entry.first.size() < 2 || entry.first[0] != 'v') continue;
      uint64_t index = 0;
      // The limit bounds how far Value grows the list. The index is read like any number, so v0x10
      // is value 16.
      if (!Number(entry.first.substr(1), index) || index > 255) continue;
      OperationValue value;
      if (std::string e = Value(entry.second, value); !e.empty()) return e;
      op.Value(static_cast<size_t>(index), std::move(value));
      // The loop reads the map directly rather than through Take, so it has to mark the field as
      // used itself.
      fields.used.push_back(entry.first);
    }
  }
  op.trigger = static_cast<uint32_t>(trigger);
  return NumberField(fields, "actions", false, op.actions, UINT64_MAX);
}

// One line's step; nothing for an empty line.
bool Step(std::string_view line, uint32_t number, ScriptStep& step) {
  step = ScriptStep{};
  step.line = number;
  std::vector<std::string> words;
  const auto fail = [&](const std::string& why) {
    step.kind = ScriptStep::Kind::Error;
    step.name = "line " + std::to_string(number) + ": " + why;
    return true;
  };
  if (!Words(line, words)) return fail("a quote is left open");
  // Blank lines and lines with only a comment give no words and no step.
  if (words.empty()) return false;
  const std::string verb = words[0];
  size_t first = 1;
  if (verb == "wait") {
    if (words.size() < 2 || (words[1] != "connect" && words[1] != "rules")) return fail("wait for connect or rules");
    step.kind = words[1] == "connect" ? ScriptStep::Kind::WaitConnect : ScriptStep::Kind::WaitRules;
    step.name = "wait " + words[1];
    first = 2;
  } else if (verb == "sleep") {
    step.kind = ScriptStep::Kind::Sleep;
    step.name = "sleep";
    step.ms = 0;
  } else if (verb == "start" || verb == "stop" || verb == "op") {
    step.kind = ScriptStep::Kind::Report;
  } else {
    return fail("unknown step \"" + verb + "\"");
  }
  Fields fields;
  for (size_t i = first; i < words.size(); ++i) {
    // Splits at the first equals sign, so v0=wstr:a=b keeps a=b in its value. A word without one
    // is a flag.
    const size_t equals = words[i].find('=');
    if (equals == std::string::npos) {
      fields.flags.push_back(words[i]);
    } else if (!fields.values.emplace(words[i].substr(0, equals), words[i].substr(equals + 1)).second) {
      return fail("\"" + words[i].substr(0, equals) + "\" is given twice");
    }
  }
  // Starts from the step's own default, which a wait keeps when it gives no "ms"; a sleep must
  // give one.
  uint64_t ms = step.ms;
  if (std::string e = NumberField(fields, "ms", verb == "sleep", ms, UINT32_MAX); !e.empty()) return fail(e);
  step.ms = static_cast<uint32_t>(ms);
  if (step.kind == ScriptStep::Kind::Report) {
    const std::string* name = fields.Take("name");
    if (name == nullptr || name->empty()) return fail("an operation needs its name");
    step.name = *name;
    if (std::string e = Operation(verb, fields, step); !e.empty()) return fail(e);
  }
  // This must come after all fields were read, or known ones would be refused. It catches
  // misspellings: "triger=1" fails the line instead of being ignored.
  if (std::string unused = fields.Unused(); !unused.empty()) return fail("\"" + unused + "\" is not known here");
  return true;
}

const char* VerdictName(uint32_t verdict) {
  switch (verdict) {
    case 0: return "none";
    case 1: return "allow";
    case 2: return "deny";
    default: return "other";
  }
}

std::string DeciderName(uint32_t resultType) {
  switch (resultType) {
    case 0: return "none";
    case 1: return "rule";
    case 2: return "kit";
    // Other codes keep their number: 5 becomes driver5. The number is why this returns a string
    // and not a literal.
    default: return "driver" + std::to_string(resultType);
  }
}

const char* ModeName(uint32_t mode) {
  switch (mode) {
    case 1: return "test";
    case 2: return "production";
    default: return "none";
  }
}

const char* OutcomeName(DriverEmulator::Outcome outcome) {
  switch (outcome) {
    case DriverEmulator::Outcome::Answered: return "answered";
    case DriverEmulator::Outcome::Delivered: return "delivered";
    case DriverEmulator::Outcome::TimedOut: return "timed-out";
    case DriverEmulator::Outcome::NoReader: return "no-reader";
    case DriverEmulator::Outcome::Disconnected: return "disconnected";
    case DriverEmulator::Outcome::TooLarge: return "too-large";
    case DriverEmulator::Outcome::NotLoaded: return "not-loaded";
  }
  return "unknown";
}

// The kit is connected: its scan and notification services are on, it set its driver options
// (after its callbacks) and keeps reads pending.
bool Connected() {
  FilterDriver& driver = FilterDriver::Instance();
  if (!driver.Loaded() || driver.Control().Option(8393) != 1 || driver.Control().Option(8394) != 1) return false;
  // The options alone do not show that somebody is reading, so both ports must have a read pending
  // as well.
  if (driver.PendingReads(DriverPort::Process) == 0 || driver.PendingReads(DriverPort::Async) == 0) return false;
  for (const auto& write : driver.Control().OptionWrites()) {
    // It is the write that counts, whatever its value, so the log of writes is searched and not
    // the option's current value.
    if (write.first == 70) return true;
  }
  return false;
}

// Polls until the test holds, the time is up or the kit has gone.
template <typename Test>
bool WaitFor(Test test, uint32_t ms, bool connected) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The test comes before the clock, so a limit of 0 still tries once.
    if (test()) return true;
    if (Clock::now() >= deadline) return false;
    // With `connected` set, losing the last connection on the process port ends the wait early.
    // The wait for the connection itself passes false, since there may be none yet.
    if (connected && FilterDriver::Instance().Connections(DriverPort::Process) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

// The one playing of this process's script.
struct Playing {
  // Guards the fields below. It is not held while a script plays, so other threads can look at
  // `running` meanwhile.
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  std::string script;
  std::string verdicts;
  uint64_t rules = 0;
};

Playing& ThePlaying() {
  // Never deleted, so a pool thread that is still playing while the process exits does not find it
  // destroyed.
  static Playing* playing = new Playing();
  return *playing;
}

// The operation of a step as the driver reports it: a start whose image it opens for the kit by
// its scan id tells the image's size too, by which the kit maps it.
DriverOperation WithImage(const ScriptStep& step) {
  DriverOperation operation = step.operation;
  if (step.scanFile.empty()) return operation;
  // Registered before the operation is reported, so that the id is known by the time the kit asks
  // for the file.
  DriverEmulator::Instance().AddScanFile(step.scanId, step.scanFile);
  // Sharing for reading and writing lets the open succeed while another handle has the file open
  // for writing.
  const HANDLE file = CreateFileW(step.scanFile.c_str(), kGenericRead, kFileShareRead | kFileShareWrite, nullptr,
                                  kOpenExisting, kFileAttributeNormal, nullptr);
  // If the file cannot be opened, the start is still reported, with the size that ProcessStart put
  // in value 8.
  if (file == kInvalidHandleValue) return operation;
  int64_t size = 0;
  if (GetFileSizeEx(file, &size)) operation.Value(8, OperationValue::Int64(size));
  CloseHandle(file);
  return operation;
}

// `rules` is the count of rules received when the driver loaded: rules the kit sends before the
// connect is seen still end the first wait for them.
void Play(const std::string& scriptPath, const std::string& verdictsPath, uint64_t rules) {
  std::ofstream out(verdictsPath, std::ios::trunc);
  // Flushed line by line, so a reader of the file sees each result as soon as it is there.
  const auto write = [&](const std::string& line) { out << line << '\n' << std::flush; };
  std::ifstream in(scriptPath, std::ios::binary);
  if (!in) {
    write("error: the script " + scriptPath + " cannot be read");
    // The closing line is written even when the script cannot be read, so a reader can wait for
    // "end" in both cases.
    write("end 0 steps");
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<ScriptStep> steps = ParseScript(text.str());
  DriverEmulator& driver = DriverEmulator::Instance();
  bool connected = false;
  size_t played = 0;
  for (const ScriptStep& step : steps) {
    if (step.kind == ScriptStep::Kind::Error) {
      write("error: " + step.name);
      // Error steps need no connection and are not counted: a sleep, a faulty line and a wait for
      // connect that succeeds end with "end 2 steps".
      continue;
    }
    // Nothing but a pause goes before the kit is there.
    if (!connected && step.kind != ScriptStep::Kind::Sleep) {
      // Runs at the first step that is not a pause. A wait for connect brings its own limit and
      // other steps get 30 seconds. Once connected, this is not tested again.
      connected = WaitFor(&Connected, step.kind == ScriptStep::Kind::WaitConnect ? step.ms : 30000, false);
      if (!connected) {
        write("wait connect timed-out");
        // Leaves the whole loop: the remaining steps are dropped, and the closing line tells how
        // many were played.
        break;
      }
    }
    ++played;
    switch (step.kind) {
      case ScriptStep::Kind::WaitConnect:
        write("wait connect ok");
        break;
      case ScriptStep::Kind::WaitRules: {
        // Any change of the count ends the wait, whatever number it reaches; a kit that
        // disconnects ends it early, also as timed-out.
        const bool sent = WaitFor([&] { return DriverConditions::Instance().RulesReceived() != rules; }, step.ms, true);
        write(std::string("wait rules ") + (sent ? "ok" : "timed-out"));
        break;
      }
      case ScriptStep::Kind::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        write("sleep " + std::to_string(step.ms));
        break;
      case ScriptStep::Kind::Report:
        // The line is made from the step's own operation and not from the copy with the image
        // size; VerdictLine reads just its post and log flags, which are the same in both.
        write(VerdictLine(step.name, step.operation, driver.Report(WithImage(step))));
        break;
      case ScriptStep::Kind::Error:
        break;
    }
    rules = DriverConditions::Instance().RulesReceived();
  }
  write("end " + std::to_string(played) + " steps");
}

void PlayOnPool(PTP_CALLBACK_INSTANCE, void*, PTP_WORK) {
  Playing& playing = ThePlaying();
  std::string script, verdicts;
  uint64_t rules = 0;
  {
    // The inputs are copied under the lock and the lock is released before playing, which can take
    // as long as the script does.
    std::lock_guard<std::mutex> lock(playing.mutex);
    script = playing.script;
    verdicts = playing.verdicts;
    rules = playing.rules;
  }
  Play(script, verdicts, rules);
  std::lock_guard<std::mutex> lock(playing.mutex);
  // Play has returned, so the verdicts file is closed before anyone waiting is told that the
  // playing ended.
  playing.running = false;
  playing.ended.notify_all();
}

}  // namespace

std::vector<ScriptStep> ParseScript(std::string_view text) {
  std::vector<ScriptStep> steps;
  uint32_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line needs no newline, and a newline at the very end adds no further line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ScriptStep step;
    // The number goes up for blank lines too, so messages name the line as an editor shows it.
    if (Step(line, ++number, step)) steps.push_back(std::move(step));
  }
  return steps;
}

std::string VerdictLine(const std::string& name, const DriverOperation& operation, const OperationReport& report) {
  std::string line = name + " ";
  const DriverEmulator::Outcome outcome = report.answer.outcome;
  const bool asked = !operation.post && !operation.logOnly;
  // Where no verdict is asked, both outcomes mean success. Where one is asked, mere delivery is a
  // failure, written as failed:delivered.
  if (!asked && (outcome == DriverEmulator::Outcome::Answered || outcome == DriverEmulator::Outcome::Delivered)) {
    line += "delivered";
  } else if (asked && outcome == DriverEmulator::Outcome::Answered) {
    line += report.Denied() ? "denied" : "allowed";
  } else {
    line += std::string("failed:") + OutcomeName(outcome);
  }
  if (const DriverEmulator::Verdict* decider = report.Decider()) {
    line += " by=" + DeciderName(decider->resultType) + " condition=" + std::to_string(decider->condition);
  }
  // Fields in order are action, result, decider, mode and condition: item=1:allow:kit:production:0
  // is action 1, allowed by the kit in production mode with condition 0.
  for (const DriverEmulator::Verdict& item : report.answer.verdicts) {
    line += " item=" + std::to_string(item.action) + ":" + VerdictName(item.result) + ":" +
            DeciderName(item.resultType) + ":" + ModeName(item.mode) + ":" + std::to_string(item.condition);
  }
  for (size_t i = 0; i < report.conditions.size(); ++i) {
    // The key goes before the first id and commas between the rest: conditions 7 and 9 give "
    // listed=7,9".
    line += (i == 0 ? " listed=" : ",") + std::to_string(report.conditions[i].id);
  }
  return line;
}

void DriverScript::OnDriverLoaded() {
  const char* script = std::getenv("ZSDK_DRIVER_SCRIPT");
  if (script == nullptr || *script == '\0') return;
  const char* verdicts = std::getenv("ZSDK_DRIVER_VERDICTS");
  Playing& playing = ThePlaying();
  {
    std::lock_guard<std::mutex> lock(playing.mutex);
    // A load while a script is still playing starts nothing; a load after it ended plays the
    // script again.
    if (playing.running) return;
    playing.running = true;
    playing.script = script;
    // Without a path of its own the result goes beside the script: run.txt gives run.txt.verdicts.
    playing.verdicts = verdicts != nullptr && *verdicts != '\0' ? verdicts : playing.script + ".verdicts";
    playing.rules = DriverConditions::Instance().RulesReceived();
  }
  // A pool thread, which the library's unload waits for: it runs the library's code.
  PTP_POOL pool = CreateThreadpool(nullptr);
  TP_CALLBACK_ENVIRON environment;
  InitializeThreadpoolEnvironment(&environment);
  if (pool != nullptr) {
    // One thread is enough, as a single callback plays the whole script.
    SetThreadpoolThreadMaximum(pool, 1);
    SetThreadpoolCallbackPool(&environment, pool);
  }
  // If no pool could be made, the null environment puts the work on the process's default pool.
  PTP_WORK work = CreateThreadpoolWork(&PlayOnPool, nullptr, pool != nullptr ? &environment : nullptr);
  if (work != nullptr) {
    SubmitThreadpoolWork(work);
    // Closing right after submitting does not cancel the callback: the thread pool API frees the
    // work object once its callbacks are done. The pool below is closed on the same terms.
    CloseThreadpoolWork(work);
  } else {
    std::lock_guard<std::mutex> lock(playing.mutex);
    // No callback will run to clear the flag, and left set it would block later loads and make
    // WaitForEnd run into its time-out.
    playing.running = false;
  }
  DestroyThreadpoolEnvironment(&environment);
  if (pool != nullptr) CloseThreadpool(pool);
}

bool DriverScript::WaitForEnd(uint32_t timeoutMs) {
  Playing& playing = ThePlaying();
  std::unique_lock<std::mutex> lock(playing.mutex);
  // True at once when nothing is playing, also if no script was ever started. False means the time
  // ran out; the script plays on.
  return playing.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !playing.running; });
}

}  // namespace Platform::Emu
