// A power cut at any point of a booking's commit loses nothing. A booking
// writes the database and the history file in one transaction (a
// super-journal over two rollback journals). A VFS wrapped around SQLite's
// own records what reaches the disk for sure: a file's content as of its last
// sync, and the folder's entries as of the last sync of the folder (which
// SQLite asks for when it creates a journal and when it deletes a
// super-journal). The booking is made again and again through the store's
// own connection setup, cut off before its 1st, 2nd, ... write, truncation,
// sync or deletion; everything not yet sure is then thrown away, and the files
// are opened as after a restart: both pass integrity_check, and the booking
// and its history record are both there or both absent, both there once the
// commit has returned.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "store/DBCheck.h"
#include "store/DataBase.h"
#include "store/WriteQueue.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVfsName = "kavreno-power-cut";

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// What the disk holds for sure. A file's content is that of its last sync; a
// folder entry (a file created or deleted) is sure once the folder was
// synced. An inode outlives its name, as on disk: a journal deleted and
// created again is a new file.
struct TInode {
  std::string synced;
};
using TFolder = std::map<std::string, std::shared_ptr<TInode>>;

// The power-cut VFS: every call goes to the default VFS; the writes,
// truncations, syncs and deletions of the database, journal and super-journal
// files are counted, and from the chosen one on they fail and change nothing
// (the power is gone). PowerCut then leaves on disk only what was sure.
// One per process, used from one thread.
class TPowerCutVfs {
 public:
  static TPowerCutVfs& Get() {
    static TPowerCutVfs vfs;
    return vfs;
  }

  // Starts a run over the files now in folder, all of them taken as sure;
  // cutAt: the count of operations that still reach the disk (none: all).
  void Begin(const fs::path& folder, std::optional<size_t> cutAt) {
    FLive.clear();
    for (const auto& entry : fs::directory_iterator(folder))
      FLive[entry.path().string()] = std::make_shared<TInode>(TInode{Bytes(entry.path())});
    FSure = FLive;
    FCutAt = cutAt;
    FOperations = 0;
    FSuperJournals = 0;
  }
  // Throws away what was not sure: each file as of its last sync, the files
  // whose creation the folder did not yet keep gone, those whose deletion it
  // did not keep back. Every connection must be closed.
  void PowerCut() {
    for (const auto& [name, inode] : FLive)
      if (!FSure.count(name)) fs::remove(name);
    for (const auto& [name, inode] : FSure) WriteBytes(name, inode->synced);
  }
  size_t Operations() const { return FOperations; }
  int SuperJournals() const { return FSuperJournals; }

 private:
  struct TFile {
    sqlite3_file base;  // pMethods: kMethods
    sqlite3_file* real;
    std::string name;  // "" when the file is not counted
    std::shared_ptr<TInode> inode;
    bool syncFolder;  // created as a journal: its first sync syncs the folder
  };

  TPowerCutVfs() {
    FReal = sqlite3_vfs_find(nullptr);
    FVfs.iVersion = 2;
    FVfs.szOsFile = static_cast<int>(sizeof(TFile)) + FReal->szOsFile;
    FVfs.mxPathname = FReal->mxPathname;
    FVfs.zName = kVfsName;
    FVfs.pAppData = this;
    FVfs.xOpen = &Open;
    FVfs.xDelete = &Delete;
    FVfs.xAccess = [](sqlite3_vfs*, const char* n, int f, int* out) {
      return Get().FReal->xAccess(Get().FReal, n, f, out);
    };
    FVfs.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
      return Get().FReal->xFullPathname(Get().FReal, n, size, out);
    };
    FVfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return Get().FReal->xRandomness(Get().FReal, n, out);
    };
    FVfs.xSleep = [](sqlite3_vfs*, int us) { return Get().FReal->xSleep(Get().FReal, us); };
    FVfs.xCurrentTime = [](sqlite3_vfs*, double* t) {
      return Get().FReal->xCurrentTime(Get().FReal, t);
    };
    FVfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return Get().FReal->xGetLastError(Get().FReal, n, out);
    };
    FVfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* t) {
      return Get().FReal->xCurrentTimeInt64(Get().FReal, t);
    };
    sqlite3_vfs_register(&FVfs, 0);
  }

  // Whether the next operation still reaches the disk (and counts it).
  bool Powered() {
    if (FCutAt && FOperations >= *FCutAt) return false;
    ++FOperations;
    return true;
  }
  void SyncFolder() { FSure = FLive; }

  static TFile& Of(sqlite3_file* f) { return *reinterpret_cast<TFile*>(f); }

  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    TPowerCutVfs& vfs = Get();
    TFile& file = *new (f) TFile{};
    file.real = reinterpret_cast<sqlite3_file*>(&file + 1);
    const int type = flags & 0x0FFF00;
    const bool counted = name && (type == SQLITE_OPEN_MAIN_DB || type == SQLITE_OPEN_MAIN_JOURNAL ||
                                  type == SQLITE_OPEN_SUPER_JOURNAL || type == SQLITE_OPEN_WAL);
    if (counted) {
      file.name = name;
      auto found = vfs.FLive.find(file.name);
      if (found == vfs.FLive.end()) {
        if (!(flags & SQLITE_OPEN_CREATE) || (vfs.FCutAt && vfs.FOperations >= *vfs.FCutAt)) {
          file.~TFile();
          f->pMethods = nullptr;
          return SQLITE_CANTOPEN;
        }
        found = vfs.FLive.emplace(file.name, std::make_shared<TInode>()).first;
      }
      file.inode = found->second;
      // As the default VFS does: a journal made here gets its folder synced
      // at its first sync.
      file.syncFolder = (flags & SQLITE_OPEN_CREATE) && type != SQLITE_OPEN_MAIN_DB;
      if (type == SQLITE_OPEN_SUPER_JOURNAL) ++vfs.FSuperJournals;
    }
    const int rc = vfs.FReal->xOpen(vfs.FReal, name, file.real, flags, outFlags);
    if (rc != SQLITE_OK || !file.real->pMethods) {
      if (file.real->pMethods) file.real->pMethods->xClose(file.real);
      file.~TFile();
      f->pMethods = nullptr;
      return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    file.base.pMethods = &kMethods;
    return SQLITE_OK;
  }

  static int Delete(sqlite3_vfs*, const char* name, int syncFolder) {
    TPowerCutVfs& vfs = Get();
    if (!vfs.FLive.count(name)) return vfs.FReal->xDelete(vfs.FReal, name, syncFolder);
    if (!vfs.Powered()) return SQLITE_IOERR_DELETE;
    vfs.FLive.erase(name);
    const int rc = vfs.FReal->xDelete(vfs.FReal, name, syncFolder);
    if (syncFolder) vfs.SyncFolder();
    return rc;
  }

  static int Close(sqlite3_file* f) {
    TFile& file = Of(f);
    const int rc = file.real->pMethods->xClose(file.real);
    file.~TFile();
    return rc;
  }
  static int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return Of(f).real->pMethods->xRead(Of(f).real, out, n, at);
  }
  static int Write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    TFile& file = Of(f);
    if (!file.name.empty() && !Get().Powered()) return SQLITE_IOERR_WRITE;
    return file.real->pMethods->xWrite(file.real, in, n, at);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    TFile& file = Of(f);
    if (!file.name.empty() && !Get().Powered()) return SQLITE_IOERR_TRUNCATE;
    return file.real->pMethods->xTruncate(file.real, size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    TFile& file = Of(f);
    if (file.name.empty()) return file.real->pMethods->xSync(file.real, flags);
    if (!Get().Powered()) return SQLITE_IOERR_FSYNC;
    const int rc = file.real->pMethods->xSync(file.real, flags);
    if (rc != SQLITE_OK) return rc;
    file.inode->synced = Bytes(file.name);
    if (file.syncFolder) {
      Get().SyncFolder();
      file.syncFolder = false;
    }
    return SQLITE_OK;
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Of(f).real->pMethods->xFileSize(Of(f).real, size);
  }
  static int Lock(sqlite3_file* f, int level) {
    return Of(f).real->pMethods->xLock(Of(f).real, level);
  }
  static int Unlock(sqlite3_file* f, int level) {
    return Of(f).real->pMethods->xUnlock(Of(f).real, level);
  }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Of(f).real->pMethods->xCheckReservedLock(Of(f).real, out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Of(f).real->pMethods->xFileControl(Of(f).real, op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return Of(f).real->pMethods->xSectorSize(Of(f).real); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Of(f).real->pMethods->xDeviceCharacteristics(Of(f).real);
  }

  // Shared memory passes through, so that a file switched to WAL would work
  // (and be tested) as it does on disk; no memory-mapped access (version 2),
  // so every write passes through xWrite.
  static int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return Of(f).real->pMethods->xShmMap(Of(f).real, page, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Of(f).real->pMethods->xShmLock(Of(f).real, offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { Of(f).real->pMethods->xShmBarrier(Of(f).real); }
  static int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Of(f).real->pMethods->xShmUnmap(Of(f).real, deleteFlag);
  }

  static constexpr sqlite3_io_methods kMethods = {2,
                                                  &Close,
                                                  &Read,
                                                  &Write,
                                                  &Truncate,
                                                  &Sync,
                                                  &FileSize,
                                                  &Lock,
                                                  &Unlock,
                                                  &CheckReservedLock,
                                                  &FileControl,
                                                  &SectorSize,
                                                  &DeviceCharacteristics,
                                                  &ShmMap,
                                                  &ShmLock,
                                                  &ShmBarrier,
                                                  &ShmUnmap,
                                                  nullptr,
                                                  nullptr};

  sqlite3_vfs* FReal = nullptr;
  sqlite3_vfs FVfs{};
  TFolder FLive;  // the folder as the running process sees it
  TFolder FSure;  // the folder as a power cut leaves it
  std::optional<size_t> FCutAt;
  size_t FOperations = 0;
  int FSuperJournals = 0;
};

class TSilentLog : public TLogTarget {
 public:
  void WriteLog(const std::string&) override {}
};

constexpr const char* kBooking =
    R"({"reservations":[{"item_ids":[1],"user_id":1,"reservation_desc":"power cut",)"
    R"("start_datetime":"2030-06-12T10:00:00+09:00","end_datetime":"2030-06-12T11:00:00+09:00"}]})";

struct TAfter {
  std::string mainCheck, historyCheck;
  int64_t bookings = -1, records = -1;
};

std::string Text(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  else
    out = sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return out;
}

// The files as a restarted server finds them, through SQLite's default VFS
// (which rolls back what a hot journal holds).
TAfter Inspect(const fs::path& database) {
  TAfter after;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    after.mainCheck = sqlite3_errmsg(db);
    sqlite3_close(db);
    return after;
  }
  const std::string attach = "ATTACH '" + HistoryPathFor(database).string() + "' AS history";
  sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
  after.mainCheck = Text(db, "PRAGMA main.integrity_check");
  after.historyCheck = Text(db, "PRAGMA history.integrity_check");
  after.bookings = std::stoll(
      "0" +
      Text(db, "SELECT COUNT(*) FROM main.Reservations WHERE reservation_desc = 'power cut'"));
  after.records = std::stoll(
      "0" + Text(db,
                 "SELECT COUNT(*) FROM history.History WHERE resource = 'reservations' AND "
                 "operation = 'insert' AND after LIKE '%power cut%'"));
  sqlite3_close(db);
  return after;
}

TEST(PowerCut, ABookingAndItsHistoryRecordAreBothThereOrBothAbsent) {
  test::TempDir dir;
  fs::create_directories(dir.Path() / "data");
  // SQLite names files by their full path; the folder's entries are kept so.
  const fs::path folder = fs::canonical(dir.Path() / "data");
  const fs::path database = folder / "Kavreno.db";
  {
    // The start check, as the server runs it: the database and its history
    // file made and bound to each other.
    TSilentLog log;
    TStoreOptions check;
    check.path = database.string();
    ASSERT_TRUE(CheckSchema(log, check));
  }
  std::map<fs::path, std::string> start;
  for (const auto& entry : fs::directory_iterator(folder))
    start[entry.path()] = Bytes(entry.path());
  ASSERT_TRUE(start.count(HistoryPathFor(database)));

  // The connection of a web module: history recorded, the writers' queue.
  TStoreOptions options;
  options.path = database.string();
  options.recordHistory = true;
  options.writeQueue = std::make_shared<TWriteQueue>();
  options.vfs = kVfsName;
  TPowerCutVfs& vfs = TPowerCutVfs::Get();
  // One booking; what it returned (0: it threw).
  auto book = [&](std::optional<size_t> cutAt) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    for (const auto& [path, bytes] : start) WriteBytes(path, bytes);
    vfs.Begin(folder, cutAt);
    int status = 0;
    try {
      TDataBaseModule module(options);
      status = module.ReservationsPost(1, kBooking);
    } catch (const std::exception&) {
    }
    vfs.PowerCut();
    return status;
  };

  ASSERT_EQ(book(std::nullopt), 201);
  const size_t points = vfs.Operations();
  EXPECT_EQ(vfs.SuperJournals(), 1) << "the commit spans both files";
  int there = 0, absent = 0;
  for (size_t cut = 0; cut <= points; ++cut) {
    SCOPED_TRACE("cut before operation " + std::to_string(cut) + " of " + std::to_string(points));
    const int status = book(cut);
    const TAfter after = Inspect(database);
    EXPECT_EQ(after.mainCheck, "ok");
    EXPECT_EQ(after.historyCheck, "ok");
    EXPECT_EQ(after.bookings, after.records) << "status " << status;
    EXPECT_LE(after.bookings, 1);
    if (status == 201) {
      EXPECT_EQ(after.bookings, 1) << "a booking answered 201 was lost";
    }
    (after.bookings == 1 ? there : absent)++;
  }
  // The cuts fell on both sides of the commit point.
  EXPECT_GT(there, 0);
  EXPECT_GT(absent, 0);
  std::cout << points << " cut points: booking kept " << there << " times, absent " << absent
            << " times\n";
}

}  // namespace
}  // namespace kavreno
