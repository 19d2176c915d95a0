// The kit's own stores, each killed with SIGKILL while it writes batches of rows: every case
// opens its store as the SDK starts it (beside the SDK, the shared writer and the owner's
// objects), and a fresh process then starts it again over what the kill left. The start must
// succeed without making the file anew, every row of every batch that was committed before the
// kill must be there, and no row may hold anything but what was written for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/TimeTravel.h"
#include "paths/ShortNames.h"
#include "providers/CatalogDatabase.h"
#include "sdk/Buffer.h"
#include "sdk/ObjectManager.h"
#include "sdk/ZMem.h"
#include "storage/ClientID.h"
#include "storage/DBAsyncMgr.h"
#include "storage/IDGen.h"
#include "storage/KVSQLite.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/CrashTest.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/StandInSDK.h"
#include "tests/support/TempFolder.h"

namespace {

using TestSupport::Wide;

constexpr uint32_t kTrials = 10;
constexpr std::chrono::milliseconds kMaxDelay{150};

// ---------------------------------------------------------------------------------------------
// What the batches write: rows that say which batch and place they belong to, of uneven lengths
// so that pages fill unevenly.

int RowsIn(int64_t batch) { return 1 + static_cast<int>(batch % 9); }

std::string Row(int64_t batch, int k) {
  const size_t filler = 20 + static_cast<size_t>((batch * 7 + k * 13) % 300);
  return "b" + std::to_string(batch) + "k" + std::to_string(k) + "|" +
         std::string(filler, static_cast<char>('a' + (batch + k) % 26));
}

// The batch a row text claims, or -1 when the text is not exactly the row written for its place.
int64_t BatchOf(const std::string& text) {
  long long batch = 0;
  int k = 0;
  if (std::sscanf(text.c_str(), "b%lldk%d|", &batch, &k) != 2 || k < 0 || k >= RowsIn(batch)) return -1;
  return Row(batch, k) == text ? batch : -1;
}

std::u16string Wide16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Judges the rows a store holds: each one whole, and every batch up to the committed one there.
class RowCheck {
 public:
  explicit RowCheck(int64_t committed) : committed_(committed) {}
  void Saw(const std::string& text) {
    const int64_t batch = BatchOf(text);
    if (batch < 0 || batch > committed_ + 1) {
      if (torn_.empty()) torn_ = text.substr(0, 40);
      return;
    }
    seen_.insert(text);
  }
  // "" when sound, else what is wrong.
  std::string Verdict() const {
    if (!torn_.empty()) return "a torn or foreign row: '" + torn_ + "'";
    for (int64_t batch = 1; batch <= committed_; ++batch) {
      for (int k = 0; k < RowsIn(batch); ++k) {
        if (seen_.count(Row(batch, k)) == 0) {
          return "row " + std::to_string(k) + " of committed batch " + std::to_string(batch) + " (of " +
                 std::to_string(committed_) + ") is missing";
        }
      }
    }
    return "";
  }

 private:
  int64_t committed_;
  std::set<std::string> seen_;
  std::string torn_;
};

// ---------------------------------------------------------------------------------------------
// The SDK around a store: an object manager with the SDK's data folder and identity and the
// shared writer, as the SDK's start gives them to the plug-ins.

class KitHost {
 public:
  explicit KitHost(const std::string& folder)
      : manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)) {
    sdk_->folder = Wide(folder);
    sdk_->machineId = "00112233445566778899AABBCCDDEEFF";
    sdk_->sessionId = "00112233445566778899AABBCCDDEEFF0000000001D9F00D";
    sdk_->bootTime = 0x01D9F00D12345678;
    EXPECT_EQ(writer_->Start(), 0u);
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
  }
  ~KitHost() {
    for (auto plugin = plugins_.rbegin(); plugin != plugins_.rend(); ++plugin) {
      (*plugin)->Stop();
      (*plugin)->Release();
    }
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    writer_->Release();
    sdk_->Release();
  }
  KitHost(const KitHost&) = delete;
  KitHost& operator=(const KitHost&) = delete;

  // Adds a plug-in, which the host stops and releases at its end; its Start's status.
  template <typename Plugin>
  uint32_t Start(Plugin* plugin) {
    manager_->AddObject(plugin);
    plugins_.push_back(plugin);
    return plugin->Start();
  }
  Z::DBSQLite::IDBHelperAsyncMgr* Writer() { return writer_->GetHelperAsyncMgr(); }
  // Waits until the writer has committed what was queued.
  bool Flush() { return Writer()->FlushAll() == 0; }
  TestSupport::StandInSDK& SDK() { return *sdk_; }
  Z::ObjectManager& Manager() { return *manager_; }

 private:
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  std::vector<Z::IPlugin*> plugins_;
};

// One store of the kit under the kills: opened in a host over the data folder, written batch by
// batch, then judged in a fresh process, first through its own reads and then, once closed,
// in its file.
class Store {
 public:
  virtual ~Store() = default;
  // 0 when the store is open for writing or judging.
  virtual uint32_t Open(KitHost& host) = 0;
  // Writes one batch and returns once it is committed; false (said on stderr) when it cannot.
  virtual bool Write(KitHost& host, int64_t batch) = 0;
  // Judges what the open store answers; "" when sound.
  virtual std::string Check(KitHost& host, int64_t committed) = 0;
  // Closes what the host does not stop itself.
  virtual void Close() {}
  // The store's files, closed, each of which must pass its integrity check; then `CheckFiles`
  // judges what they hold.
  virtual std::vector<std::string> Files() = 0;
  virtual std::string CheckFiles(int64_t) { return ""; }
};

bool Say(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return false;
}

// ---- zids.db: every identifier is written at once, in a transaction of its own. -----------

class IdentifierStore final : public Store {
 public:
  explicit IdentifierStore(const std::string& folder) : path_(folder + "/zids.db") {}
  uint32_t Open(KitHost& host) override {
    gen_ = Z::Util::IDGen::Make(nullptr);
    return host.Start(gen_);
  }
  bool Write(KitHost&, int64_t batch) override {
    for (int k = 0; k < RowsIn(batch); ++k) {
      const std::string row = Row(batch, k);
      uint64_t id = 0;
      if (gen_->GetID(&id, "crash", row.data(), row.size()) != 0) return Say("GetID failed");
    }
    return true;
  }
  // A pair the file lost would be made anew, so the cache must not grow.
  std::string Check(KitHost&, int64_t committed) override {
    const uint64_t held = gen_->CachedCount();
    for (int64_t batch = 1; batch <= committed; ++batch) {
      for (int k = 0; k < RowsIn(batch); ++k) {
        const std::string row = Row(batch, k);
        uint64_t id = 0;
        if (gen_->GetID(&id, "crash", row.data(), row.size()) != 0) return "GetID failed";
        if (gen_->CachedCount() != held) return "the committed pair '" + row.substr(0, 12) + "' was lost";
        Z::Util::IIDGen::IData* data = nullptr;
        if (gen_->GetData("crash", id, &data) != 0) return "GetData failed";
        const std::string stored(static_cast<const char*>(data->Data()), data->Size());
        data->Release();
        if (stored != row) return "the id of '" + row.substr(0, 12) + "' gives other bytes";
      }
    }
    return "";
  }
  std::vector<std::string> Files() override { return {path_}; }
  std::string CheckFiles(int64_t committed) override {
    RowCheck rows(committed);
    for (const std::string& data : ZTest::Peek(path_).Texts("SELECT CAST([data] AS TEXT) FROM [ids];")) {
      rows.Saw(data);
    }
    return rows.Verdict();
  }

 private:
  std::string path_;
  Z::Util::IDGen* gen_ = nullptr;
};

// ---- zcache.db: saves go through the writer, four statements each. -----------------------

class PropertyStore final : public Store {
 public:
  explicit PropertyStore(const std::string& folder) : path_(folder + "/zcache.db") {}
  uint32_t Open(KitHost& host) override {
    cache_ = Z::PropsCache::KVSQLite::Make(nullptr);
    return host.Start(cache_);
  }
  bool Write(KitHost&, int64_t batch) override {
    for (int k = 0; k < RowsIn(batch); ++k) {
      const int64_t id = FileId(batch, k);
      ZTest::FileProps file(id, "K:\\crash\\" + std::to_string(id) + ".exe", id);
      file.Flagged("version.product_name", Row(batch, k).c_str());
      if (cache_->Save(file.Object()) != 0) return Say("Save failed");
    }
    return cache_->FlushAsyncOperations() == 0;
  }
  // Each file saved loads its own properties, or (in the batch the kill cut) none.
  std::string Check(KitHost&, int64_t committed) override {
    RowCheck rows(committed);
    for (int64_t batch = 1; batch <= committed + 1; ++batch) {
      for (int k = 0; k < RowsIn(batch); ++k) {
        const int64_t id = FileId(batch, k);
        ZTest::FileProps file(id, "K:\\any", id);
        if (cache_->Load(file.Object()) != 0) return "Load failed";
        const std::string product = file.Text("version.product_name");
        if (product != "<none>") rows.Saw(product);
      }
    }
    return rows.Verdict();
  }
  std::vector<std::string> Files() override { return {path_}; }

 private:
  static int64_t FileId(int64_t batch, int k) { return batch * 100 + k; }
  std::string path_;
  Z::PropsCache::KVSQLite* cache_ = nullptr;
};

// ---- ztt.db: every recording call queues its rows on the writer. ---------------------------

class RecordingStore final : public Store {
 public:
  explicit RecordingStore(const std::string& folder) : path_(folder + "/ztt.db") {}
  uint32_t Open(KitHost& host) override {
    recorder_ = Z::Debug::TimeTravel::Make(nullptr);
    return host.Start(recorder_);
  }
  bool Write(KitHost& host, int64_t batch) override {
    for (int k = 0; k < RowsIn(batch); ++k) {
      const TestSupport::BuiltRecord record = Record(batch, k);
      if (recorder_->RecordOperation(record.Record(), record.Size(), 9, true, false, false, 0, 0,
                                     Timestamp(batch, k)) != 0) {
        return Say("RecordOperation failed");
      }
    }
    return host.Flush();
  }
  // The filter rows of every thread that recorded in the session, each with its own record.
  std::string Check(KitHost& host, int64_t committed) override {
    RowCheck rows(committed);
    Z::Util::Buffer* room = Z::Util::Buffer::Make(nullptr);
    std::string problem;
    for (const std::string& thread : Threads(host.SDK().sessionId.c_str())) {
      Z::Debug::ITimeTravel::FilterRow row;
      row.data = room;
      Z::Debug::Cursor* cursor = nullptr;
      if (recorder_->OpenFilters(&cursor, thread.c_str()) != 0) {
        problem = "OpenFilters failed";
        break;
      }
      uint32_t status = 0;
      while ((status = recorder_->NextFilter(cursor, &row)) == 0) {
        const std::string bytes(reinterpret_cast<const char*>(room->GetData()), room->GetSize());
        const auto batch = static_cast<int64_t>(row.timestamp / 100);
        const auto k = static_cast<int>(row.timestamp % 100);
        const bool whole = k < RowsIn(batch) && bytes == Bytes(Record(batch, k));
        rows.Saw(whole ? Row(batch, k) : "a record that is not the one of " + std::to_string(row.timestamp));
      }
      recorder_->CloseCursor(cursor);
      if (status != 31) problem = "a filter cursor ended with " + std::to_string(status);
    }
    room->Release();
    return problem.empty() ? rows.Verdict() : problem;
  }
  std::vector<std::string> Files() override { return {path_}; }

 private:
  static uint64_t Timestamp(int64_t batch, int k) { return static_cast<uint64_t>(batch * 100 + k); }
  // A record of its own for every row, of its own length.
  static TestSupport::BuiltRecord Record(int64_t batch, int k) {
    return TestSupport::RecordBuilder()
        .Class(1)
        .Id(3)
        .Pre()
        .Process(77)
        .OperationUid(Timestamp(batch, k))
        .ProcessPath(Wide16("C:\\" + Row(batch, k) + ".exe"))
        .Build();
  }
  static std::string Bytes(const TestSupport::BuiltRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.Record()), record.Size());
  }
  std::vector<std::string> Threads(const char* session) {
    std::vector<std::string> uids;
    Z::Debug::Cursor* cursor = nullptr;
    if (recorder_->OpenThreads(&cursor, session) != 0) return uids;
    const char* uid = nullptr;
    uint32_t id = 0;
    while (recorder_->NextThread(cursor, &id, &uid) == 0) uids.emplace_back(uid);
    recorder_->CloseCursor(cursor);
    return uids;
  }

  std::string path_;
  Z::Debug::TimeTravel* recorder_ = nullptr;
};

// ---- zclient.db: the machine id, written once, at the first start in a data folder. Each
// batch is the first start in a folder of its own; an id that a start gave must never change.

class ClientStore final : public Store {
 public:
  explicit ClientStore(std::string folder) : folder_(std::move(folder)) {}
  uint32_t Open(KitHost&) override { return 0; }
  bool Write(KitHost& host, int64_t batch) override {
    std::filesystem::create_directories(Folder(batch));
    std::string id;
    if (const uint32_t status = StartIn(host, batch, id); status != 0) {
      std::fprintf(stderr, "ClientID started with %u\n", static_cast<unsigned>(status));
      return false;
    }
    // Written whole by one call, as the acknowledgements are.
    std::FILE* file = std::fopen((Folder(batch) + "/machine.txt").c_str(), "w");
    std::fwrite(id.data(), 1, id.size(), file);
    std::fclose(file);
    return true;
  }
  std::string Check(KitHost& host, int64_t committed) override {
    for (int64_t batch = 1; batch <= committed + 1; ++batch) {
      if (!std::filesystem::exists(Folder(batch))) continue;
      std::string id;
      if (const uint32_t status = StartIn(host, batch, id); status != 0) {
        return "batch " + std::to_string(batch) + ": ClientID started with " + std::to_string(status);
      }
      std::ifstream given(Folder(batch) + "/machine.txt");
      std::string before;
      std::getline(given, before);
      if (batch <= committed && before != id) {
        return "batch " + std::to_string(batch) + ": the machine id was " + before + ", now " + id;
      }
    }
    return "";
  }
  std::vector<std::string> Files() override {
    std::vector<std::string> files;
    for (int64_t batch = 1; std::filesystem::exists(Folder(batch)); ++batch) files.push_back(File(batch));
    return files;
  }
  // Every folder started since holds one whole id.
  std::string CheckFiles(int64_t) override {
    for (const std::string& file : Files()) {
      const int64_t length = ZTest::Peek(file).Integer("SELECT LENGTH([value]) FROM [blobvals];");
      if (length != 16) return file + " holds a machine id of " + std::to_string(length) + " bytes";
    }
    return "";
  }

 private:
  std::string Folder(int64_t batch) const { return folder_ + "/client-" + std::to_string(batch); }
  std::string File(int64_t batch) const { return Folder(batch) + "/zclient.db"; }
  // A start of the client identity with that batch's folder as the data folder, and its stop;
  // the machine id it gave.
  uint32_t StartIn(KitHost& host, int64_t batch, std::string& id) {
    const std::u16string saved = host.SDK().folder;
    host.SDK().folder = Wide(Folder(batch));
    Z::Util::ClientID* client = Z::Util::ClientID::Create();
    host.Manager().AddObject(client);
    const uint32_t status = client->Start();
    if (status == 0) id = client->GetMachineIDString();
    client->Stop();
    host.Manager().RemoveObject(Z::Util::ClientID::kClassId);
    client->Release();
    host.SDK().folder = saved;
    return status;
  }

  std::string folder_;
};

// ---- zsnames.db: short names queued on the writer; no pragma, so a rollback journal. -------

class ShortNameStore final : public Store {
 public:
  explicit ShortNameStore(const std::string& folder) : path_(folder + "/zsnames.db") {}
  uint32_t Open(KitHost& host) override {
    names_ = Z::Paths::ShortNames::Make(nullptr);
    return host.Start(names_);
  }
  bool Write(KitHost& host, int64_t batch) override {
    for (int k = 0; k < RowsIn(batch); ++k) {
      if (names_->SetShortName(Wide16(Row(batch, k)).c_str(), Short(batch, k).c_str()) != 0) {
        return Say("SetShortName failed");
      }
    }
    return host.Flush();
  }
  // The list the driver would get holds every committed short name.
  std::string Check(KitHost&, int64_t committed) override {
    uint8_t* list = nullptr;
    uint64_t size = 0;
    if (names_->BuildList(false, &list, &size) != 0) return "BuildList failed";
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), list, units.size() * 2);
    Z::ZMem::Free(Z::ZMem::kPaths, list);
    std::set<std::u16string> listed;
    for (size_t at = 0; at < units.size() && units[at] != 0;) {
      const size_t end = units.find(u'\0', at);
      listed.insert(units.substr(at, end - at));
      at = end + 1;
    }
    for (int64_t batch = 1; batch <= committed; ++batch) {
      for (int k = 0; k < RowsIn(batch); ++k) {
        if (listed.count(Short(batch, k)) == 0) return "short name " + Narrow(Short(batch, k)) + " is not listed";
      }
    }
    return "";
  }
  std::vector<std::string> Files() override { return {path_}; }
  // Each stored long name beside its own short name.
  std::string CheckFiles(int64_t committed) override {
    RowCheck rows(committed);
    const ZTest::Peek peek(path_);
    for (const std::string& pair : peek.Texts("SELECT [longname] || '=' || [shortname] FROM [shortnames];")) {
      const size_t equals = pair.rfind('=');
      const std::string row = pair.substr(0, equals);
      long long batch = 0;
      int k = 0;
      const bool paired = BatchOf(row) > 0 && std::sscanf(row.c_str(), "b%lldk%d|", &batch, &k) == 2 &&
                          equals != std::string::npos && Wide16(pair.substr(equals + 1)) == Short(batch, k);
      rows.Saw(paired ? row : "unpaired " + pair);
    }
    return rows.Verdict();
  }

 private:
  static std::u16string Short(int64_t batch, int k) {
    return Wide16("B" + std::to_string(batch) + "K" + std::to_string(k) + ".EXE");
  }
  std::string path_;
  Z::Paths::ShortNames* names_ = nullptr;
};

// ---- zcerts.db: catalogs and their member hashes, handed to the writer as one list. --------

class CatalogStore final : public Store {
 public:
  explicit CatalogStore(const std::string& folder) : path_(folder + "/zcerts.db") {}
  uint32_t Open(KitHost& host) override { return db_.Open(path_.c_str(), host.Writer()); }
  bool Write(KitHost& host, int64_t batch) override {
    const std::u16string catalog = Catalog(batch);
    const uint32_t recorded = db_.UpdateCatalogRecord(catalog.c_str(), batch, batch, u"\\\\?\\Volume{crash}\\", 1);
    if (recorded != 0 && recorded != Z::PropsProvider::CatalogDatabase::kUnchanged) {
      return Say("UpdateCatalogRecord failed");
    }
    for (int k = 0; k < RowsIn(batch); ++k) {
      const std::string hash = Hash(batch, k);
      if (db_.AddCatalogHash(catalog.c_str(), reinterpret_cast<const uint8_t*>(hash.data()),
                             static_cast<uint32_t>(hash.size())) != 0) {
        return Say("AddCatalogHash failed");
      }
    }
    return db_.AddAsyncOperations() == 0 && host.Flush();
  }
  // Every hash of the batches written finds its own catalog, or (in the batch the kill cut) none.
  std::string Check(KitHost&, int64_t committed) override {
    RowCheck rows(committed);
    for (int64_t batch = 1; batch <= committed + 1; ++batch) {
      for (int k = 0; k < RowsIn(batch); ++k) {
        const std::string hash = Hash(batch, k);
        Z::WString found;
        const uint32_t status = db_.FindCatalogInDatabase(reinterpret_cast<const uint8_t*>(hash.data()),
                                                          static_cast<uint32_t>(hash.size()), found);
        if (status == 3) continue;
        if (status != 0) return "FindCatalogInDatabase answered " + std::to_string(status);
        const bool own = std::u16string(found.data(), found.size()) == Catalog(batch);
        rows.Saw(own ? Row(batch, k) : "a hash of batch " + std::to_string(batch) + " in another catalog");
      }
    }
    return rows.Verdict();
  }
  void Close() override { db_.Close(); }
  std::vector<std::string> Files() override { return {path_}; }

 private:
  static std::u16string Catalog(int64_t batch) { return Wide16("C:\\Catalogs\\" + std::to_string(batch) + ".cat"); }
  // Twenty bytes, as a SHA-1 member hash, of its own for every row.
  static std::string Hash(int64_t batch, int k) {
    std::string hash = Row(batch, k).substr(0, 20);
    hash.resize(20, '#');
    return hash;
  }
  std::string path_;
  Z::PropsProvider::CatalogDatabase db_;
};

// ---------------------------------------------------------------------------------------------
// The table and its runs

struct StoreCase {
  const char* file;
  std::function<std::unique_ptr<Store>(const std::string& folder)> make;
};

// Test names and messages name the store by its file.
void PrintTo(const StoreCase& store, std::ostream* out) { *out << store.file; }

template <typename Kind>
std::unique_ptr<Store> Make(const std::string& folder) {
  return std::make_unique<Kind>(folder);
}

const StoreCase kStores[] = {
    {"zids.db", &Make<IdentifierStore>},    {"zcache.db", &Make<PropertyStore>},
    {"ztt.db", &Make<RecordingStore>},      {"zclient.db", &Make<ClientStore>},
    {"zsnames.db", &Make<ShortNameStore>},  {"zcerts.db", &Make<CatalogStore>},
};

// The killed child: opens the store and writes batches, noting each committed one, until the kill.
void WriteUntilKilled(const StoreCase& store, const std::string& folder, const std::string& acks) {
  KitHost host(folder);
  std::unique_ptr<Store> opened = store.make(folder);
  if (const uint32_t status = opened->Open(host); status != 0) {
    std::fprintf(stderr, "%s opened with %u\n", store.file, static_cast<unsigned>(status));
    return;
  }
  for (int64_t batch = TestSupport::Acknowledged(acks) + 1;; ++batch) {
    if (!opened->Write(host, batch)) return;
    TestSupport::Acknowledge(acks, batch);
  }
}

// The fresh process: the store must open as it is and answer for every committed batch; then
// each file must be whole, never listed corrupt, and hold nothing torn.
std::string Judge(const StoreCase& store, const std::string& folder, int64_t committed) {
  ZTest::LogCapture log;
  std::unique_ptr<Store> opened = store.make(folder);
  std::string problem;
  {
    KitHost host(folder);
    if (const uint32_t status = opened->Open(host); status != 0) {
      problem = std::string(store.file) + " opened with " + std::to_string(status);
    } else {
      problem = opened->Check(host, committed);
    }
    opened->Close();
  }
  for (const std::string& message : log.Messages()) {
    if (problem.empty() && message.rfind("Recreated db", 0) == 0) problem = "the file was made anew: " + message;
  }
  for (const std::string& file : opened->Files()) {
    if (!problem.empty()) break;
    if (ZTest::ListedInRegistry(file)) problem = file + " was listed corrupt";
    if (problem.empty() && !ZTest::Peek(file).IntegrityOk()) problem = file + " fails its integrity check";
  }
  if (problem.empty()) problem = opened->CheckFiles(committed);
  return problem.empty() ? "" : problem + " (" + std::to_string(committed) + " batches committed)";
}

class KitStoresCrash : public ::testing::TestWithParam<StoreCase> {};

TEST_P(KitStoresCrash, KilledWhileWritingTheStoreOpensWithEveryCommittedRowWhole) {
  const StoreCase& store = GetParam();
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  const std::string data = folder.Path().string();
  const std::string acks = folder / "batches.acked";
  TestSupport::CrashTest crash(store.file, kTrials);
  crash.Delays(std::chrono::microseconds(0), kMaxDelay);
  crash.Run([&](const TestSupport::CrashTrial&) { WriteUntilKilled(store, data, acks); },
            [&](const TestSupport::CrashTrial&) { return Judge(store, data, TestSupport::Acknowledged(acks)); });
}

INSTANTIATE_TEST_SUITE_P(Stores, KitStoresCrash, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreCase>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
