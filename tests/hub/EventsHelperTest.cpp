// The events helper makes an operation visible beside its verdicts: a text dump in the log and
// an event on the bus, named after the operation and levelled by denials and deciders, each
// verdict completed with its condition's texts and the name of whoever decided it.
#include "hub/EventsHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cx/Logger.h"
#include "hub/Operation.h"
#include "sdk/ObjectManager.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/MemoryIDGen.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/RecordingEventBus.h"

namespace {

using TestSupport::BuiltRecord;
using TestSupport::RaisedEvent;
using TestSupport::RecordBuilder;
using TestSupport::TypedValue;
using TestSupport::VerdictItem;
using Strings = std::vector<std::string>;

constexpr const char* kDomain = "Z.QB.OperationManager";
constexpr const char* kSession = "00AB12";

// Lays the texts out as the identifier service stores them for a condition: each ends in a zero
// and one more zero closes the blob, so {"a", "b"} becomes a, 0, b, 0, 0. With closed false the
// last zero is left out, which gives the damaged blobs.
std::string Blob(std::initializer_list<const char*> texts, bool closed = true) {
  std::string blob;
  for (const char* text : texts) {
    blob += text;
    blob += '\0';
  }
  if (closed) blob += '\0';
  return blob;
}

// The dump's block of an open verdict for action 1 without a condition.
std::string OpenVerdictBlock(const std::string& filter) {
  return "      {\n"
         "         Action ID : 1\n"
         "         Verdict   : 0 (0)\n"
         "         Source    : <no source>\n"
         "         Category  : <no category>\n"
         "         Rule      : <no rule>\n"
         "         Condition : <no condition>\n"
         "         Filter    : " + filter + "\n"
         "      }\n";
}

// Runs a helper against an object manager that holds an identifier service in memory and a bus
// that records what is raised. A test builds a record, hands it to ReportUM or ReportKM, then
// looks at the two results: the events on bus_ and the dumps in log_.
class EventsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objects_ = Z::ObjectManager::Make(nullptr);
    ids_ = TestSupport::MemoryIDGen::Make(nullptr);
    bus_ = TestSupport::RecordingEventBus::Make(nullptr);
    ASSERT_EQ(objects_->AddObject(ids_), 0u);
    ASSERT_EQ(objects_->AddObject(bus_), 0u);
    ASSERT_EQ(helper_.Init(objects_, kSession), 0u);
  }
  void TearDown() override {
    // Tests may have called Uninit themselves, so it has to answer 0 a second time too.
    EXPECT_EQ(helper_.Uninit(), 0u);
    objects_->RemoveAll();
    objects_->Release();
    ids_->Release();
    bus_->Release();
  }

  // The flags log and event are the caller's own request, next to the record's trigger bits. Both
  // are off by default, so the trigger alone decides. The slots are a copy because the helper gets
  // a plain pointer and a count; an empty list passes a count of 0.
  uint32_t ReportUM(const BuiltRecord& record, std::vector<Z::QB::VerdictSlot> slots = {}, bool log = false,
                    bool event = false) {
    Z::QB::Operation operation(record.Record(), record.Size());
    return helper_.ReportUMEvent(&operation, slots.size(), slots.data(), log, event);
  }
  uint32_t ReportKM(const BuiltRecord& record) {
    Z::QB::Operation operation(record.Record(), record.Size());
    return helper_.ReportKMEvent(&operation);
  }
  // EXPECT is used because ASSERT cannot return from a function with a result; the empty event
  // then keeps a failed test from calling back() on an empty vector.
  RaisedEvent Only() const {
    const auto events = bus_->Events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? RaisedEvent{} : events.back();
  }
  // Messages and tags are parallel lists, matched by index. The tag alone is not enough, as the
  // helper may log other lines under it, so the text must also hold the dump's "Operation" line.
  Strings Dumps() const {
    Strings dumps;
    const Strings messages = log_.Messages();
    const Strings tags = log_.Tags();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (tags[i] == Z::QB::EventsHelper::kTag && messages[i].find("   Operation      : ") != std::string::npos) {
        dumps.push_back(messages[i]);
      }
    }
    return dumps;
  }

  ZTest::LogCapture log_;
  Z::ObjectManager* objects_ = nullptr;
  TestSupport::MemoryIDGen* ids_ = nullptr;
  TestSupport::RecordingEventBus* bus_ = nullptr;
  Z::QB::EventsHelper helper_;
};

TEST_F(EventsHelperTest, InitNeedsTheIdentifierServiceAndTheBus) {
  // Each round fills a second object manager with just one of the two services, borrowed from the
  // fixture, so Init must fail over the other.
  for (const char* kept : {TestSupport::RecordingEventBus::kClassId, TestSupport::MemoryIDGen::kClassId}) {
    Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
    Z::IObject* object = objects_->GetObject(kept);
    ASSERT_EQ(objects->AddObject(object), 0u);
    object->Release();
    Z::QB::EventsHelper helper;
    EXPECT_EQ(helper.Init(objects, kSession), 3u);
    EXPECT_FALSE(helper.IsInitialised());
    // The error names the interface that was not found: with the identifiers kept it is the bus,
    // and the other way round.
    const bool idsKept = std::string(kept) == TestSupport::MemoryIDGen::kClassId;
    const char* missing = idsKept ? "Z.Events.IManager" : "Z.Util.IIDGen";
    EXPECT_EQ(log_.Errors().back(), std::string("Failed to get interface '") + missing + "'");
    Z::String name;
    // The pair 2, 1 is in the table, as the next test shows, so the 3 here comes from the failed
    // Init and not from an unknown operation.
    EXPECT_EQ(helper.GetEventName(2, 1, &name), 3u) << "the table is filled only by a good Init";
    objects->RemoveAll();
    objects->Release();
  }
}

TEST_F(EventsHelperTest, EventNamesComeFromTheTable) {
  struct Case {
    uint64_t classId, operationId;
    uint32_t status;
    const char* name;
  };
  // The last two rows are the failures, and they differ: a known class with an unknown operation
  // leaves the class's name alone in the output, while an unknown class leaves the output as it
  // was. Both return 3, so a caller has to look at the status before using the name.
  const Case cases[] = {
      {2, 1, 0, "process#start_process"}, {2, 16, 0, "process#stop_process"},
      {1, 32, 0, "filesystem#scan_boot"}, {4, 2, 0, "registry#generic"},
      {8, 1, 0, "image#acquire_for_section_sync"}, {8, 4, 0, "image#notification_load"},
      {2, 8, 3, "process"}, {16, 1, 3, "untouched"},
  };
  for (const Case& c : cases) {
    // The preset text is what makes an output that was never written visible.
    Z::String name = "untouched";
    EXPECT_EQ(helper_.GetEventName(c.classId, c.operationId, &name), c.status);
    EXPECT_STREQ(name.c_str(), c.name);
  }
}

TEST_F(EventsHelperTest, ConditionTextsAreTakenWhileTheBlobHoldsThem) {
  struct Case {
    const char* what;
    std::string blob;
    uint32_t status;
    Strings texts;
  };
  // Texts are taken one after another up to the first that has no zero, and those already taken
  // stay even when the status is 3. "plugin", "cat", "rule" without a fourth text gives three
  // texts and "<no condition>". A blob with four good texts still fails if its closing zero is
  // missing, is another byte, or is not the last byte. An empty text is a text and gets no
  // placeholder.
  const Case cases[] = {
      {"well formed", Blob({"plugin", "cat", "rule", "cond"}), 0, {"plugin", "cat", "rule", "cond"}},
      {"empty texts", Blob({"", "", "", ""}), 0, {"", "", "", ""}},
      {"ends after the third text", Blob({"plugin", "cat", "rule"}, false), 3,
       {"plugin", "cat", "rule", "<no condition>"}},
      {"no closing zero", Blob({"plugin", "cat", "rule", "cond"}, false), 3, {"plugin", "cat", "rule", "cond"}},
      {"bytes after the closing zero", Blob({"plugin", "cat", "rule", "cond"}) + "x", 3,
       {"plugin", "cat", "rule", "cond"}},
      {"closing byte not zero", Blob({"plugin", "cat", "rule", "cond"}, false) + "x", 3,
       {"plugin", "cat", "rule", "cond"}},
      {"first text unterminated", "plugin", 3, {"<no source>", "<no category>", "<no rule>", "<no condition>"}},
      {"empty blob", "", 3, {"<no source>", "<no category>", "<no rule>", "<no condition>"}},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ids_->Put(kDomain, id, c.blob);
    // All four outputs start as "x", so the placeholders in the failing rows prove that the helper
    // sets every output and does not leave old text behind.
    Z::String source = "x", category = "x", rule = "x", condition = "x";
    EXPECT_EQ(helper_.GetConditionInfo(id, kDomain, &source, &category, &rule, &condition), c.status);
    EXPECT_EQ((Strings{source.c_str(), category.c_str(), rule.c_str(), condition.c_str()}), c.texts);
    ++id;
  }

  Z::String source, category, rule, condition;
  // No blob was stored under 99, so the service itself answers 3; that status is passed on, the
  // placeholders are set, and the failed lookup is logged with domain and identifier.
  EXPECT_EQ(helper_.GetConditionInfo(99, kDomain, &source, &category, &rule, &condition), 3u);
  EXPECT_EQ((Strings{source.c_str(), category.c_str(), rule.c_str(), condition.c_str()}),
            (Strings{"<no source>", "<no category>", "<no rule>", "<no condition>"}));
  EXPECT_EQ(log_.Errors().back(), "GetData 3 Z.QB.OperationManager 99");
}

TEST_F(EventsHelperTest, NothingIsReportedUnlessTheRecordOrTheRoadAsks) {
  // Trigger 0 and both flags off ask for neither dump nor event. The reports must then return 0
  // before they look for the bus; a helper without one answers 18 once an event is due.
  const BuiltRecord record = RecordBuilder::ProcessStart().Trigger(0).Build();
  ASSERT_EQ(helper_.Uninit(), 0u) << "not even the missing bus is noticed";
  EXPECT_EQ(ReportUM(record), 0u);
  EXPECT_EQ(ReportKM(record), 0u);
  EXPECT_TRUE(bus_->Events().empty());
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(EventsHelperTest, TheLevelSaysWhetherSomethingWasDeniedAndWhoDecided) {
  struct Case {
    const char* what;
    std::vector<VerdictItem> verdicts, testVerdicts;
    uint32_t level;
  };
  // A decider shows in resultType and mode: these two verdicts have both, while deniedUndecided is
  // a denial that sets neither.
  const VerdictItem deniedByRule{.action = 1, .result = 2, .resultType = 1, .mode = 2};
  const VerdictItem allowedByKit{.action = 1, .result = 1, .resultType = 2, .mode = 2};
  const VerdictItem deniedUndecided{.action = 1, .result = 2};
  const VerdictItem open{.action = 1};
  // The level is a sum of two parts. In these rows 128 stands for a denial in either list and 64
  // for none; to that comes 1 for a decider among the verdicts, 4 for one among the test verdicts
  // only, and 8 for no decider. A denial only under test is thus 128 + 4 = 132, and an empty
  // record 64 + 8 = 72.
  const Case cases[] = {
      {"deny by a rule", {deniedByRule}, {}, 129},
      {"the same deny only under test", {open}, {deniedByRule}, 132},
      {"no verdict items", {}, {}, 72},
      {"allowed by the kit", {allowedByKit}, {}, 65},
      {"denied without a decider", {deniedUndecided}, {}, 136},
      {"a decider in both lists", {allowedByKit}, {deniedByRule}, 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder builder;
    builder.Class(2).Id(1).Pre().Process(4).Actions(1).Trigger(2);
    for (const VerdictItem& v : c.verdicts) builder.Verdict(v);
    for (const VerdictItem& v : c.testVerdicts) builder.TestVerdict(v);
    ASSERT_EQ(ReportUM(builder.Build()), 0u);
    // The bus keeps the events of earlier rows, so the newest one, at the back, belongs to this
    // row.
    const auto events = bus_->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "process#start_process");
    EXPECT_EQ(events.back().level, c.level);
    EXPECT_EQ(events.back().verdicts.size(), c.verdicts.size());
    EXPECT_EQ(events.back().testVerdicts.size(), c.testVerdicts.size());
  }
  EXPECT_TRUE(Dumps().empty()) << "bit 1 asks for the event alone";
}

TEST_F(EventsHelperTest, AnEventCarriesTheSessionTheTimeAndCompletedVerdicts) {
  // Only condition 7 is known to the service; the test verdict below refers to 8 so that the
  // failing lookup is covered in the same event.
  ids_->Put(kDomain, 7, Blob({"Z.QB.OperationManager", "policy", "block-tools", "writes"}));
  const BuiltRecord record = RecordBuilder()
                                 .Class(1).Id(1).Pre().Process(1234).Actions(3)
                                 .Verdict({.action = 1, .result = 2, .resultType = 1, .mode = 2, .condition = 7})
                                 .Verdict({.action = 2, .result = 1, .resultType = 2, .mode = 2})
                                 .TestVerdict({.action = 1, .result = 2, .resultType = 1, .mode = 1, .condition = 8})
                                 .Build();
  // Slots are matched to verdicts by action ID, not by position. Action 2 has two slots, and the
  // nameless first one must not end the search: the name comes from slots[1]. Action 1 has a slot
  // only at index 2, which is not passed on, so its filter stays empty.
  std::vector<Z::QB::VerdictSlot> slots(3);
  slots[0].ActionID = 2;  // first for action 2, without a name
  slots[1].ActionID = 2;
  slots[1].DecidingName = "Z.Process.WBList";
  slots[2].ActionID = 1;
  slots[2].DecidingName = "not counted";
  // Now() counts milliseconds and the event whole seconds. Reading the clock before and after the
  // report gives limits that hold however long the call takes.
  const uint64_t before = Z::QB::Operation::Now() / 1000;
  ASSERT_EQ(ReportUM(record, {slots[0], slots[1]}, false, true), 0u) << "the road asks for the event itself";
  const RaisedEvent event = Only();
  EXPECT_EQ(event.name, "filesystem#create_file");
  EXPECT_EQ(event.session, kSession);
  EXPECT_GE(event.timestamp, before);
  EXPECT_LE(event.timestamp, Z::QB::Operation::Now() / 1000) << "seconds since 1970";
  EXPECT_TRUE(event.hasOperation);
  ASSERT_EQ(event.verdicts.size(), 2u);
  EXPECT_EQ((Strings{event.verdicts[0].source, event.verdicts[0].category, event.verdicts[0].rule,
                     event.verdicts[0].conditionName, event.verdicts[0].filter}),
            (Strings{"Z.QB.OperationManager", "policy", "block-tools", "writes", ""}))
      << "the third slot lies past the count given";
  EXPECT_EQ(event.verdicts[0].condition, 7u);
  // A verdict with condition 0 gets the placeholders without a lookup, which is why the error list
  // at the end holds the line for condition 8 alone.
  EXPECT_EQ((Strings{event.verdicts[1].source, event.verdicts[1].condition == 0 ? "no id" : "id",
                     event.verdicts[1].filter}),
            (Strings{"<no source>", "no id", "Z.Process.WBList"}));
  ASSERT_EQ(event.testVerdicts.size(), 1u);
  // A failed lookup spoils only the texts: the verdict stays in the event with its other fields,
  // and the report still returns 0.
  EXPECT_EQ(event.testVerdicts[0].source, "<no source>") << "condition 8 is unknown to the service";
  EXPECT_EQ(event.testVerdicts[0].mode, 1u);
  EXPECT_EQ(log_.Errors(), Strings{"GetData 3 Z.QB.OperationManager 8"});
}

TEST_F(EventsHelperTest, AnOperationMissingFromTheTableIsNamedByItsNumbers) {
  // GetEventName fails with 3 for class 16, but the report does not pass that on: it joins class
  // and operation with '#' and raises the event under that name.
  ASSERT_EQ(ReportKM(RecordBuilder().Class(16).Id(1).Post().Process(9).Trigger(2).Build()), 0u);
  EXPECT_EQ(Only().name, "16#1");
}

TEST_F(EventsHelperTest, OnlyTenVerdictsOfEachListAreReported) {
  RecordBuilder builder;
  builder.Class(2).Id(2).Pre().Process(4).Actions(1).Trigger(3);
  // Twelve verdicts in each list, with actions 1 to 12, are two more than are reported. Trigger 3
  // sets both bits, so the same report shows the limit in the event and in the dump.
  for (uint64_t i = 0; i < 12; ++i) {
    builder.Verdict({.action = i + 1});
    builder.TestVerdict({.action = i + 1});
  }
  ASSERT_EQ(ReportUM(builder.Build()), 0u);
  const RaisedEvent event = Only();
  EXPECT_EQ(event.verdicts.size(), 10u);
  EXPECT_EQ(event.testVerdicts.size(), 10u);
  // Action 10 at the back shows that the first ten are kept, in the record's order, and the last
  // two dropped.
  EXPECT_EQ(event.verdicts.back().action, 10u);
  ASSERT_EQ(Dumps().size(), 1u);
  // The dump prints the number of verdicts it shows, not the 12 the record holds.
  EXPECT_NE(Dumps()[0].find("   Verdicts       : 10\n"), std::string::npos);
}

TEST_F(EventsHelperTest, TheDumpOfAProcessStartNamesBothProcessesAndEndsOnItsTestVerdictsLine) {
  // The service knows a condition 7, yet the expected block has placeholders throughout: an open
  // verdict without a condition must not pick up texts from anywhere.
  ids_->Put(kDomain, 7, Blob({"src", "cat", "rule", "cond"}));
  TestSupport::ProcessStartFacts facts;
  const BuiltRecord record = RecordBuilder::ProcessStart(facts).Trigger(1).Build();
  std::vector<Z::QB::VerdictSlot> slots(1);
  slots[0].ActionID = 1;
  slots[0].DecidingName = "Z.Process.WBList";
  ASSERT_EQ(ReportUM(record, slots), 0u);
  EXPECT_TRUE(bus_->Events().empty()) << "bit 0 asks for the dump alone";
  ASSERT_EQ(Dumps().size(), 1u);
  // The text is compared as a whole, so spacing counts: the "Test Verdicts" label is one column
  // wider than the others. With no test verdicts the dump stops after the 0, without a line break.
  EXPECT_EQ(Dumps()[0],
            "UM EVENT\n"
            "   Process        : 4:C:\\Windows\\explorer.exe\n"
            "   Child process  : 1000:\\Device\\HarddiskVolume3\\Windows\\notepad.exe\n"
            "   Operation      : 2 - 1 (PRE)\n"
            "   Actions        : 1\n"
            "   Verdicts       : 1\n" +
            OpenVerdictBlock("Z.Process.WBList") +
            "   Test Verdicts   : 0");
}

TEST_F(EventsHelperTest, TheDumpReadsTheTextsOfAPackedRecordWhereverTheyLie) {
  TestSupport::ProcessStartFacts facts;
  facts.creatorPuid = {1, 2, 3};  // an odd length moves what follows
  // Packed parts follow each other without gaps, so the paths can start at addresses that do not
  // suit their two-byte characters.
  ASSERT_EQ(ReportUM(RecordBuilder::ProcessStart(facts).Packed().Trigger(1).Build()), 0u);
  ASSERT_EQ(Dumps().size(), 1u);
  // Both lines are searched for as one piece, which also checks that the child directly follows
  // its parent.
  EXPECT_NE(Dumps()[0].find("   Process        : 4:C:\\Windows\\explorer.exe\n"
                            "   Child process  : 1000:\\Device\\HarddiskVolume3\\Windows\\notepad.exe\n"),
            std::string::npos);
}

TEST_F(EventsHelperTest, TheDumpWithTestVerdictsEndsOnTheLastBlocksBrace) {
  ids_->Put(kDomain, 7, Blob({"src", "cat", "rule", "cond"}));
  const BuiltRecord record = RecordBuilder::ImageLoad()
                                 .Post()
                                 .TestVerdict({.action = 1, .result = 2, .resultType = 1, .condition = 7})
                                 .Trigger(1)
                                 .Build();
  // A kernel report has no slots to take a name from, so the Filter line is empty in both blocks.
  ASSERT_EQ(ReportKM(record), 0u);
  ASSERT_EQ(Dumps().size(), 1u);
  // "2 (1)" is the result followed by its resultType. The block of a verdict ends in a line break,
  // while the last test verdict's brace ends the whole dump without one.
  EXPECT_EQ(Dumps()[0],
            "KM EVENT\n"
            "   Process        : 1000:\n"
            "   DLL            : \\Device\\HarddiskVolume3\\Windows\\System32\\kernel32.dll\n"
            "   Operation      : 8 - 1 (POST)\n"
            "   Actions        : 1\n"
            "   Verdicts       : 1\n" +
            OpenVerdictBlock("") +
            "   Test Verdicts   : 1\n"
            "      {\n"
            "         Action ID : 1\n"
            "         Verdict   : 2 (1)\n"
            "         Source    : src\n"
            "         Category  : cat\n"
            "         Rule      : rule\n"
            "         Condition : cond\n"
            "         Filter    : \n"
            "      }");
}

TEST_F(EventsHelperTest, TheDumpIsBuiltOnlyWhenTheLoggerWouldTakeIt) {
  // The record asks for a dump, but at this level the logger would drop it. That is no failure:
  // the report still returns 0.
  CX::Log::Logger::Instance().level = CX::Log::kWarning;
  const BuiltRecord record = RecordBuilder::ProcessStart().Trigger(1).Build();
  EXPECT_EQ(ReportUM(record), 0u);
  // The logger is one instance for the whole program, so the level is set back to keep the tests
  // that follow from losing their dumps.
  CX::Log::Logger::Instance().level = CX::Log::kDebug;
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(EventsHelperTest, WithoutABusAFilterReportDoesNothingAndAKernelReportOnlyDumps) {
  // A second helper with an object manager of its own is used, so the fixture's helper and its bus
  // stay as they are for TearDown.
  Z::QB::EventsHelper helper;
  Z::ObjectManager* objects = Z::ObjectManager::Make(nullptr);
  ASSERT_EQ(objects->AddObject(ids_), 0u);
  ASSERT_EQ(objects->AddObject(bus_), 0u);
  ASSERT_EQ(helper.Init(objects, kSession), 0u);
  ASSERT_EQ(objects->RemoveObject(TestSupport::RecordingEventBus::kClassId), 0u);
  ASSERT_EQ(helper.Uninit(), 0u);

  // Uninitialised: no object manager to look the bus up in.
  const BuiltRecord both = RecordBuilder::ProcessStart().Trigger(3).Build();
  Z::QB::Operation operation(both.Record(), both.Size());
  // A filter report settles the bus first, so it fails with 18 and the dump that was also asked
  // for is not written. The kernel report below has the opposite order: the dump goes out, then
  // the missing bus gives 18.
  EXPECT_EQ(helper.ReportUMEvent(&operation, 0, nullptr, false, false), 18u);
  EXPECT_TRUE(Dumps().empty());
  EXPECT_EQ(helper.ReportKMEvent(&operation), 18u);
  EXPECT_EQ(Dumps().size(), 1u) << "the dump went out before the bus was needed";
  // Trigger 1 leaves out the event bit, so the same helper, still without a bus, now succeeds.
  const BuiltRecord dumpOnly = RecordBuilder::ProcessStart().Trigger(1).Build();
  Z::QB::Operation dumpOperation(dumpOnly.Record(), dumpOnly.Size());
  EXPECT_EQ(helper.ReportKMEvent(&dumpOperation), 0u) << "a dump alone never needs the bus";
  EXPECT_TRUE(bus_->Events().empty());
  objects->RemoveAll();
  objects->Release();
}

}  // namespace
