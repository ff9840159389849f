// The cache file as an SQLite database, the one user of SQLite:
//
//   CREATE TABLE answers (
//     address TEXT NOT NULL,     -- 192.0.2.1, 2001:db8::1
//     checked INTEGER NOT NULL,  -- 1: the name's forward lookup held the address
//     name TEXT,                 -- NULL: the address has no name
//     learned INTEGER NOT NULL,  -- when it was asked, seconds since 1970
//     PRIMARY KEY (address, checked)) WITHOUT ROWID;
//
// with PRAGMA application_id and user_version marking it as ours. A new
// file is made whole under another name and then given its own, so that
// no process ever sees a half-made cache. Before SQLite opens an existing
// file, its first bytes must say that it is one of ours: another
// database, a text file or a damaged header is never handed to SQLite,
// which might write to it (a journal to roll back, say).
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "log/cache/cache_file.h"
#include "net/address_text.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/process.h"

namespace {

// "rvlc", in the header at offset 68.
const uint32_t APPLICATION_ID = 0x72766c63;
const size_t HEADER_SIZE = 100;

// Answers are written together once this many are queued, or once the
// first of them has waited this long.
const size_t WRITE_BATCH = 4096;
const int64_t WRITE_EVERY_MS = 1000;
// Answers queued at most while other processes keep the file busy; the
// oldest go past this.
const size_t MOST_QUEUED = 65536;

// How long a write waits for another process's write: a moment while
// lines stream (they are never held back for the cache), longer at the
// end, when all lines are out; the end as a whole waits no longer than
// that, so that a run told to stop stops within a second whatever the
// file's other writers do.
const int WAIT_WHILE_RUNNING_MS = 100;
const int WAIT_AT_END_MS = 1000;

const char* const MAKE_SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE answers ("
    "address TEXT NOT NULL, checked INTEGER NOT NULL, name TEXT, learned INTEGER NOT NULL, "
    "PRIMARY KEY (address, checked)) WITHOUT ROWID;";

struct queued_answer {
  char address[ADDRESS_TEXT_SIZE];
  int64_t learned_s;
  bool checked;
  bool has_name;
  std::string name;
};

void warn_no_cache(const char* path, const char* why) {
  fprintf(stderr, "revname-log: %s %s; the log is resolved without a cache\n", path, why);
}

uint32_t read_big_endian(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

struct cache_file {
  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* keep = nullptr;
  int64_t name_kept_s = 0;
  std::deque<queued_answer> queued;  // the oldest let go first when the file stays busy
  int64_t first_queued_ms = 0;
  size_t dropped = 0;    // answers let go unwritten while the file was busy
  bool broken = false;   // damaged, or a write failed: neither read nor written any more
  bool reading = false;  // in a transaction of lookups, begun at the first of them
  std::string found;
};

namespace {

// Warns once that answers are not kept, and stops using the file.
void give_up(cache_file* file, const char* why) {
  if (!file->broken)
    fprintf(stderr, "revname-log: %s: answers are not kept: %s\n", file->path.c_str(), why);
  file->broken = true;
  file->queued.clear();
}

// Whether a failed step means the file can no longer be trusted.
bool is_damage(int status) {
  int primary = status & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
         primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN;
}

// Makes a new, empty cache at path: whether it was made (or another
// process made one first); warned when not.
bool make_cache(const char* path) {
  std::string made = path + std::string(".new-") + std::to_string(os_process_id());
  remove(made.c_str());  // a leftover of a process of ours that had this number
  sqlite3* db = nullptr;
  int status =
      sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char header[64];
  snprintf(header, sizeof header, "PRAGMA application_id=%u;PRAGMA user_version=%d;",
           APPLICATION_ID, CACHE_FILE_VERSION);
  if (status == SQLITE_OK)
    status = sqlite3_exec(db, header, nullptr, nullptr, nullptr);
  if (status == SQLITE_OK)
    status = sqlite3_exec(db, MAKE_SCHEMA, nullptr, nullptr, nullptr);
  char system_text[256];
  if (db && sqlite3_system_errno(db))
    os_error_text(sqlite3_system_errno(db), system_text, sizeof system_text);
  std::string why = status == SQLITE_OK              ? ""
                    : db && sqlite3_system_errno(db) ? system_text
                    : db                             ? sqlite3_errmsg(db)
                                                     : sqlite3_errstr(status);
  sqlite3_close(db);  // the write-ahead log goes back into the file
  if (status != SQLITE_OK) {
    remove(made.c_str());
    warn_no_cache(path, ("cannot be made: " + why).c_str());
    return false;
  }
  os_publish published = os_publish_file(made.c_str(), path);
  if (published != os_publish::done) {
    int error = errno;
    remove(made.c_str());
    if (published == os_publish::failed) {
      warn_no_cache(path, (std::string("cannot be made: ") + strerror(error)).c_str());
      return false;
    }
  }
  return true;
}

// What the header of a file says.
enum class header_check {
  ours,      // a cache of this version
  not_ours,  // not a cache of this version, or not to be read (warned)
  missing,   // no file of that name
};

// Reads the header of the file at path.
header_check check_header(const char* path) {
  FILE* stream = fopen(path, "rb");
  if (!stream) {
    if (errno == ENOENT || errno == ENOTDIR)
      return header_check::missing;
    warn_no_cache(path, (std::string("cannot be read: ") + strerror(errno)).c_str());
    return header_check::not_ours;
  }
  unsigned char header[HEADER_SIZE];
  size_t got = fread(header, 1, sizeof header, stream);
  fclose(stream);
  if (got != sizeof header || memcmp(header, "SQLite format 3", 16) != 0 ||
      read_big_endian(header + 68) != APPLICATION_ID) {
    warn_no_cache(path, "is not a cache of revname-log and is left as it is");
    return header_check::not_ours;
  }
  uint32_t version = read_big_endian(header + 60);
  if (version != static_cast<uint32_t>(CACHE_FILE_VERSION)) {
    char why[120];
    snprintf(why, sizeof why,
             "is a cache of another version of revname-log (layout %u, this one reads %d) "
             "and is left as it is",
             version, CACHE_FILE_VERSION);
    warn_no_cache(path, why);
    return header_check::not_ours;
  }
  return header_check::ours;
}

// What SQLite's quick check finds of an open file ("ok": whole); *status
// is set to SQLite's code when the check could not run.
std::string quick_check(sqlite3* db, int* status) {
  sqlite3_stmt* check = nullptr;
  std::string verdict;
  *status = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
  if (*status == SQLITE_OK && sqlite3_step(check) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(check, 0);
    verdict = text ? reinterpret_cast<const char*>(text) : "";
  } else if (*status == SQLITE_OK) {
    *status = sqlite3_errcode(db);
  }
  sqlite3_finalize(check);
  return verdict;
}

// Opens a file whose header is ours, and checks that SQLite finds it
// whole (unless `whole_already`: another connection found it so) and with
// our table: whether it is ready (warned when not).
bool open_checked(cache_file* file, bool whole_already) {
  const char* path = file->path.c_str();
  int status = sqlite3_open_v2(path, &file->db, SQLITE_OPEN_READWRITE, nullptr);
  if (status == SQLITE_OK)
    status = sqlite3_busy_timeout(file->db, WAIT_AT_END_MS);
  std::string verdict = "ok";
  if (status == SQLITE_OK && !whole_already)
    verdict = quick_check(file->db, &status);
  if (status == SQLITE_OK && verdict != "ok") {
    warn_no_cache(path, "is damaged and is left as it is");
    return false;
  }
  if (status == SQLITE_OK)
    status = sqlite3_exec(file->db, "PRAGMA synchronous=NORMAL;PRAGMA cache_size=-4096;", nullptr,
                          nullptr, nullptr);
  if (status == SQLITE_OK)
    status = sqlite3_prepare_v2(file->db,
                                "SELECT name, learned FROM answers WHERE address = ?1 AND "
                                "checked = ?2",
                                -1, &file->find, nullptr);
  if (status == SQLITE_OK)
    status = sqlite3_prepare_v2(file->db,
                                "INSERT OR REPLACE INTO answers (address, checked, name, "
                                "learned) VALUES (?1, ?2, ?3, ?4)",
                                -1, &file->keep, nullptr);
  if (status != SQLITE_OK) {
    std::string why = file->db ? sqlite3_errmsg(file->db) : sqlite3_errstr(status);
    warn_no_cache(path, ("cannot be used as a cache (" + why + ") and is left as it is").c_str());
    return false;
  }
  sqlite3_busy_timeout(file->db, WAIT_WHILE_RUNNING_MS);
  return true;
}

void release(cache_file* file) {
  sqlite3_finalize(file->find);
  sqlite3_finalize(file->keep);
  sqlite3_close(file->db);
  delete file;
}

}  // namespace

bool cache_file_available() {
  return true;
}

cache_file* cache_file_open(const char* path, int64_t name_kept_s) {
  header_check header = check_header(path);
  if (header == header_check::missing && make_cache(path)) {
    header = check_header(path);
    if (header == header_check::missing)  // a name that leads nowhere, such as a dangling link
      warn_no_cache(path, "cannot be made");
  }
  if (header != header_check::ours)
    return nullptr;
  cache_file* file = new cache_file;
  file->path = path;
  file->name_kept_s = name_kept_s;
  if (!open_checked(file, false)) {
    release(file);
    return nullptr;
  }
  return file;
}

cache_file* cache_file_open_another(const cache_file* first) {
  cache_file* file = new cache_file;
  file->path = first->path;
  file->name_kept_s = first->name_kept_s;
  if (!open_checked(file, true)) {
    release(file);
    return nullptr;
  }
  return file;
}

bool cache_file_find(cache_file* file, int64_t now_s, const unsigned char* address, int length,
                     bool checked, const char** name, int64_t* left_s) {
  if (file->broken)
    return false;
  // The lookups until the next write go in one read transaction: a
  // statement of its own each would take and leave the file's locks.
  if (!file->reading)
    file->reading = sqlite3_exec(file->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  char text[ADDRESS_TEXT_SIZE];
  format_address_text(address, length, text);
  sqlite3_bind_text(file->find, 1, text, -1, SQLITE_STATIC);
  sqlite3_bind_int(file->find, 2, checked ? 1 : 0);
  int status = sqlite3_step(file->find);
  bool found = false;
  if (status == SQLITE_ROW) {
    int type = sqlite3_column_type(file->find, 0);
    int64_t learned = sqlite3_column_int64(file->find, 1);
    int64_t kept = type == SQLITE_NULL ? CACHE_FILE_NONE_KEPT_S : file->name_kept_s;
    int64_t left = learned + kept - now_s;
    // A name edited into something else than text is asked again.
    if (left > 0 && (type == SQLITE_NULL || type == SQLITE_TEXT)) {
      const unsigned char* value = sqlite3_column_text(file->find, 0);
      file->found = value ? reinterpret_cast<const char*>(value) : "";
      *name = type == SQLITE_NULL ? nullptr : file->found.c_str();
      *left_s = left < kept ? left : kept;  // learned "later" than now: no longer than its age
      found = true;
    }
  } else if (status != SQLITE_DONE && is_damage(status)) {
    give_up(file, sqlite3_errmsg(file->db));
  }
  sqlite3_reset(file->find);
  sqlite3_clear_bindings(file->find);  // the address text was on this stack
  return found;
}

void cache_file_keep(cache_file* file, int64_t now_s, int64_t clock_ms,
                     const unsigned char* address, int length, bool checked, const char* name) {
  if (file->broken)
    return;
  if (file->queued.empty())
    file->first_queued_ms = clock_ms;
  if (file->queued.size() >= MOST_QUEUED) {
    file->queued.pop_front();  // the file has been busy for long
    ++file->dropped;
  }
  queued_answer answer;
  format_address_text(address, length, answer.address);
  answer.learned_s = now_s;
  answer.checked = checked;
  answer.has_name = name != nullptr;
  if (name)
    answer.name = name;
  file->queued.push_back(std::move(answer));
}

int64_t cache_file_due_ms(const cache_file* file, int64_t clock_ms) {
  if (file->queued.empty())
    return -1;
  if (file->queued.size() >= WRITE_BATCH)
    return 0;
  int64_t left = file->first_queued_ms + WRITE_EVERY_MS - clock_ms;
  return left > 0 ? left : 0;
}

void cache_file_write(cache_file* file, int64_t clock_ms, bool all) {
  if (file->reading) {
    sqlite3_exec(file->db, "COMMIT", nullptr, nullptr, nullptr);
    file->reading = false;
  }
  if (file->broken || file->queued.empty() || (!all && cache_file_due_ms(file, clock_ms) != 0))
    return;
  sqlite3_busy_timeout(file->db, all ? WAIT_AT_END_MS : WAIT_WHILE_RUNNING_MS);
  int status = sqlite3_exec(file->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if ((status & 0xff) == SQLITE_BUSY) {
    file->first_queued_ms = clock_ms;  // tried again a while later
    return;
  }
  for (size_t i = 0; status == SQLITE_OK && i < file->queued.size(); ++i) {
    const queued_answer& answer = file->queued[i];
    sqlite3_bind_text(file->keep, 1, answer.address, -1, SQLITE_STATIC);
    sqlite3_bind_int(file->keep, 2, answer.checked ? 1 : 0);
    if (answer.has_name)
      sqlite3_bind_text(file->keep, 3, answer.name.data(), static_cast<int>(answer.name.size()),
                        SQLITE_STATIC);
    else
      sqlite3_bind_null(file->keep, 3);
    sqlite3_bind_int64(file->keep, 4, answer.learned_s);
    status = sqlite3_step(file->keep);
    if (status == SQLITE_DONE)
      status = SQLITE_OK;
    sqlite3_reset(file->keep);
  }
  if (status == SQLITE_OK)
    status = sqlite3_exec(file->db, "COMMIT", nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) {
    std::string why = sqlite3_errmsg(file->db);
    sqlite3_exec(file->db, "ROLLBACK", nullptr, nullptr, nullptr);
    give_up(file, why.c_str());
    return;
  }
  file->queued.clear();
}

void cache_file_close(cache_file* file, int64_t now_s) {
  int64_t started = os_clock_ms();
  cache_file_write(file, 0, true);
  if (!file->broken && !file->queued.empty()) {
    char why[100];
    snprintf(why, sizeof why, "%zu of them: the file stayed busy", file->queued.size());
    give_up(file, why);
  }
  if (!file->broken) {
    // Answers past their age would be asked again anyway: they go, so
    // that the file does not grow without end.
    int64_t left_ms = WAIT_AT_END_MS - (os_clock_ms() - started);
    sqlite3_busy_timeout(file->db, left_ms > 0 ? static_cast<int>(left_ms) : 0);
    sqlite3_stmt* prune = nullptr;
    if (sqlite3_prepare_v2(file->db,
                           "DELETE FROM answers WHERE learned <= ?1 AND name IS NOT NULL OR "
                           "learned <= ?2 AND name IS NULL",
                           -1, &prune, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(prune, 1, now_s - file->name_kept_s);
      sqlite3_bind_int64(prune, 2, now_s - CACHE_FILE_NONE_KEPT_S);
      sqlite3_step(prune);
    }
    sqlite3_finalize(prune);
  }
  if (file->dropped && !file->broken) {
    fprintf(stderr, "revname-log: %s: %zu answers are not kept: the file stayed busy\n",
            file->path.c_str(), file->dropped);
  }
  release(file);
}
