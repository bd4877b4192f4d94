#include "common/readonly_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <sqlite3.h>

#include "common/sqlite_deadline.h"

namespace velunor {

namespace {

constexpr const char *kVfsName = "velunor-readonly";
constexpr int kDefaultSectorSize = 4096;

sqlite3_vfs *unix_vfs = nullptr; // the layer this one narrows; set once, before registration

// A regular file with content is at `path` (links followed). Like SQLite's own test of a
// companion file, an empty file counts as absent; unlike it, so does anything but a regular file.
bool companion_exists(const char *path) {
  struct stat info {};
  return path && ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

bool is_regular_file(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int read_only(int flags) {
  return (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
                    SQLITE_OPEN_DELETEONCLOSE)) |
         SQLITE_OPEN_READONLY;
}

// Replaces the unix layer's open(): a FIFO's open would wait for a writer, so every file is
// opened with O_NONBLOCK, a FIFO is refused, and other files go back to blocking reads.
int open_without_waiting(const char *path, int flags, int mode) {
  const int fd = ::open(path, flags | O_NONBLOCK, mode);
  if (fd < 0)
    return fd;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0)
      ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

// One open file of this layer; the unix layer's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  const char *name;         // as SQLite gave it; lives until the file is closed
  const char *unix_name;    // database: the name handed to the unix layer, with its parameters
  bool log_open;            // log: the real file is open in the unix layer's part
  bool shm_in_use;          // database: the unix layer's shared-memory index is open
  unsigned pretended_locks; // database: index locks granted while there was no index file
};

constexpr std::size_t kUnixFileOffset = (sizeof(File) + 7) & ~std::size_t{7};

File *self(sqlite3_file *file) { return reinterpret_cast<File *>(file); }
sqlite3_file *unix_part(sqlite3_file *file) {
  return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kUnixFileOffset);
}
const sqlite3_io_methods &unix_methods(sqlite3_file *file) { return *unix_part(file)->pMethods; }

// ---------------------------------------------------------------------------------------------
// The database file: the unix layer's file, with writing refused and the shared-memory index
// used only when its file is there.

int db_close(sqlite3_file *file) {
  const int rc = unix_methods(file).xClose(unix_part(file));
  sqlite3_free_filename(self(file)->unix_name);
  self(file)->unix_name = nullptr;
  return rc;
}
int db_read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
  if (sqlite_deadline_passed())
    return SQLITE_INTERRUPT;
  return unix_methods(file).xRead(unix_part(file), buffer, amount, offset);
}
int refuse_write(sqlite3_file *, const void *, int, sqlite3_int64) { return SQLITE_READONLY; }
int refuse_truncate(sqlite3_file *, sqlite3_int64) { return SQLITE_READONLY; }
int nothing_to_sync(sqlite3_file *, int) { return SQLITE_OK; }
int db_file_size(sqlite3_file *file, sqlite3_int64 *size) {
  return unix_methods(file).xFileSize(unix_part(file), size);
}
int db_lock(sqlite3_file *file, int level) {
  return unix_methods(file).xLock(unix_part(file), level);
}
int db_unlock(sqlite3_file *file, int level) {
  return unix_methods(file).xUnlock(unix_part(file), level);
}
int db_check_reserved_lock(sqlite3_file *file, int *out) {
  return unix_methods(file).xCheckReservedLock(unix_part(file), out);
}
int db_file_control(sqlite3_file *file, int op, void *argument) {
  return unix_methods(file).xFileControl(unix_part(file), op, argument);
}
int db_sector_size(sqlite3_file *file) { return unix_methods(file).xSectorSize(unix_part(file)); }
int db_device_characteristics(sqlite3_file *file) {
  return unix_methods(file).xDeviceCharacteristics(unix_part(file));
}

// Without an index file there is no writer to share one with: SQLite is told the index cannot
// be trusted (SQLITE_READONLY_CANTINIT) and builds it in its own memory from the log. It asks
// again at the start of every read, so a writer that has come since is found then.
int db_shm_map(sqlite3_file *file, int region, int size, int extend, void volatile **out) {
  File *f = self(file);
  if (!f->shm_in_use && !is_regular_file(std::string(f->name) + "-shm")) {
    *out = nullptr;
    return SQLITE_READONLY_CANTINIT;
  }
  const int rc = unix_methods(file).xShmMap(unix_part(file), region, size, extend, out);
  if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_READONLY)
    f->shm_in_use = true;
  return rc;
}

// The locks SQLite takes while it reads without an index file are granted without one; they are
// released the same way even when the index file has come meanwhile.
int db_shm_lock(sqlite3_file *file, int offset, int count, int flags) {
  File *f = self(file);
  const unsigned mask = ((1u << count) - 1u) << offset;
  if (flags & SQLITE_SHM_UNLOCK) {
    if ((f->pretended_locks & mask) == mask) {
      f->pretended_locks &= ~mask;
      return SQLITE_OK;
    }
    if (!f->shm_in_use)
      return SQLITE_OK;
  } else if (!f->shm_in_use) {
    f->pretended_locks |= mask;
    return SQLITE_OK;
  }
  return unix_methods(file).xShmLock(unix_part(file), offset, count, flags);
}

void db_shm_barrier(sqlite3_file *file) {
  if (self(file)->shm_in_use)
    unix_methods(file).xShmBarrier(unix_part(file));
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

int db_shm_unmap(sqlite3_file *file, int) {
  File *f = self(file);
  f->pretended_locks = 0;
  if (!f->shm_in_use)
    return SQLITE_OK;
  f->shm_in_use = false;
  return unix_methods(file).xShmUnmap(unix_part(file), 0); // the index file is never deleted
}

int db_fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out) {
  const auto &methods = unix_methods(file);
  if (methods.iVersion < 3 || !methods.xFetch) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return methods.xFetch(unix_part(file), offset, amount, out);
}
int db_unfetch(sqlite3_file *file, sqlite3_int64 offset, void *page) {
  const auto &methods = unix_methods(file);
  if (methods.iVersion < 3 || !methods.xUnfetch)
    return SQLITE_OK;
  return methods.xUnfetch(unix_part(file), offset, page);
}

const sqlite3_io_methods kDatabaseMethods = {
    3,
    db_close,
    db_read,
    refuse_write,
    refuse_truncate,
    nothing_to_sync,
    db_file_size,
    db_lock,
    db_unlock,
    db_check_reserved_lock,
    db_file_control,
    db_sector_size,
    db_device_characteristics,
    db_shm_map,
    db_shm_lock,
    db_shm_barrier,
    db_shm_unmap,
    db_fetch,
    db_unfetch,
};

// ---------------------------------------------------------------------------------------------
// The write-ahead log: the real file, opened read-only once it is there; until then an empty
// file.

// Opens the real log when it has come. Fails only when it is there and cannot be opened.
int open_log_if_there(sqlite3_file *file) {
  File *f = self(file);
  if (f->log_open || !is_regular_file(f->name))
    return SQLITE_OK;
  int out_flags = 0;
  const int rc = unix_vfs->xOpen(unix_vfs, f->name, unix_part(file),
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL, &out_flags);
  if (rc != SQLITE_OK)
    return rc;
  f->log_open = true;
  return SQLITE_OK;
}

int log_close(sqlite3_file *file) {
  if (!self(file)->log_open)
    return SQLITE_OK;
  self(file)->log_open = false;
  return unix_methods(file).xClose(unix_part(file));
}
int log_read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
  if (sqlite_deadline_passed())
    return SQLITE_INTERRUPT;
  if (const int rc = open_log_if_there(file); rc != SQLITE_OK)
    return rc;
  if (self(file)->log_open)
    return unix_methods(file).xRead(unix_part(file), buffer, amount, offset);
  std::memset(buffer, 0, static_cast<std::size_t>(amount));
  return SQLITE_IOERR_SHORT_READ;
}
// The log's header as SQLite writes it: the magic number (its last bit says in which byte order
// the checksums are summed), the format's version, the page size, and the checksum of these and
// the checkpoint's number and salts. SQLite takes a log with another header for none.
constexpr std::size_t kLogHeaderBytes = 32;
constexpr uint32_t kLogMagic = 0x377f0682;
constexpr uint32_t kLogVersion = 3007000;

uint32_t big_endian(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint32_t little_endian(const unsigned char *p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

bool valid_log_header(const unsigned char (&header)[kLogHeaderBytes]) {
  const uint32_t magic = big_endian(header);
  const uint32_t page_size = big_endian(header + 8);
  if ((magic & ~1u) != kLogMagic || big_endian(header + 4) != kLogVersion || page_size < 512 ||
      page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return false;
  const auto word = (magic & 1u) ? big_endian : little_endian;
  uint32_t s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < 24; i += 8) {
    s1 += word(header + i) + s2;
    s2 += word(header + i + 4) + s1;
  }
  return s1 == big_endian(header + 24) && s2 == big_endian(header + 28);
}

// A log with content whose header is not SQLite's is refused: read-only, SQLite can neither
// trust nor reset it, and would otherwise try again to read it a hundred times, waiting some
// seconds, before it failed with a "locking protocol" error.
int log_file_size(sqlite3_file *file, sqlite3_int64 *size) {
  if (const int rc = open_log_if_there(file); rc != SQLITE_OK)
    return rc;
  if (!self(file)->log_open) {
    *size = 0;
    return SQLITE_OK;
  }
  if (const int rc = unix_methods(file).xFileSize(unix_part(file), size);
      rc != SQLITE_OK || *size <= static_cast<sqlite3_int64>(kLogHeaderBytes))
    return rc;
  unsigned char header[kLogHeaderBytes];
  if (const int rc = unix_methods(file).xRead(unix_part(file), header, kLogHeaderBytes, 0);
      rc != SQLITE_OK)
    return rc;
  return valid_log_header(header) ? SQLITE_OK : SQLITE_PROTOCOL;
}
int log_lock(sqlite3_file *, int) { return SQLITE_OK; }
int log_check_reserved_lock(sqlite3_file *, int *out) {
  *out = 0;
  return SQLITE_OK;
}
int log_file_control(sqlite3_file *file, int op, void *argument) {
  if (!self(file)->log_open)
    return SQLITE_NOTFOUND;
  return unix_methods(file).xFileControl(unix_part(file), op, argument);
}
int log_sector_size(sqlite3_file *file) {
  return self(file)->log_open ? unix_methods(file).xSectorSize(unix_part(file))
                              : kDefaultSectorSize;
}
int log_device_characteristics(sqlite3_file *file) {
  return self(file)->log_open ? unix_methods(file).xDeviceCharacteristics(unix_part(file)) : 0;
}

const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    log_read,
    refuse_write,
    refuse_truncate,
    nothing_to_sync,
    log_file_size,
    log_lock,
    log_lock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Temporary files: the sorter's runs and the spill of temporary tables, held in memory that SQLite
// allocates, so that its heap limit bounds them too and nothing is written to disk. SQLite keeps
// a temporary store in memory by itself (PRAGMA temp_store = MEMORY), but then sorts all the rows
// of a query in one step, which nothing can end before it is over; with temporary files, it sorts
// them in runs of at most its cache's size and merges the runs step by step.

struct TempFile {
  sqlite3_file base;
  unsigned char *data; // sqlite3_malloc'd
  sqlite3_int64 size;
  sqlite3_int64 capacity;
};

// A temporary file takes the place of a File and its unix part.
static_assert(sizeof(TempFile) <= kUnixFileOffset);

TempFile *temp(sqlite3_file *file) { return reinterpret_cast<TempFile *>(file); }

int temp_close(sqlite3_file *file) {
  sqlite3_free(temp(file)->data);
  temp(file)->data = nullptr;
  return SQLITE_OK;
}

int temp_read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset) {
  if (sqlite_deadline_passed())
    return SQLITE_INTERRUPT;
  const TempFile *t = temp(file);
  const sqlite3_int64 available =
      std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(amount, t->size - offset));
  if (available > 0)
    std::memcpy(buffer, t->data + offset, static_cast<std::size_t>(available));
  if (available == amount)
    return SQLITE_OK;
  std::memset(static_cast<unsigned char *>(buffer) + available, 0,
              static_cast<std::size_t>(amount - available));
  return SQLITE_IOERR_SHORT_READ;
}

int temp_write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset) {
  if (sqlite_deadline_passed())
    return SQLITE_INTERRUPT;
  TempFile *t = temp(file);
  const sqlite3_int64 end = offset + amount;
  if (end > t->capacity) {
    const sqlite3_int64 capacity = std::max(end, 2 * t->capacity);
    auto *grown = static_cast<unsigned char *>(
        sqlite3_realloc64(t->data, static_cast<sqlite3_uint64>(capacity)));
    if (!grown)
      return SQLITE_IOERR_NOMEM;
    t->data = grown;
    t->capacity = capacity;
  }
  if (offset > t->size)
    std::memset(t->data + t->size, 0, static_cast<std::size_t>(offset - t->size));
  std::memcpy(t->data + offset, buffer, static_cast<std::size_t>(amount));
  t->size = std::max(t->size, end);
  return SQLITE_OK;
}

int temp_truncate(sqlite3_file *file, sqlite3_int64 size) {
  temp(file)->size = std::min(temp(file)->size, std::max<sqlite3_int64>(size, 0));
  return SQLITE_OK;
}
int temp_file_size(sqlite3_file *file, sqlite3_int64 *size) {
  *size = temp(file)->size;
  return SQLITE_OK;
}
int temp_lock(sqlite3_file *, int) { return SQLITE_OK; }
int temp_check_reserved_lock(sqlite3_file *, int *out) {
  *out = 0;
  return SQLITE_OK;
}
int temp_file_control(sqlite3_file *, int, void *) { return SQLITE_NOTFOUND; }
int temp_sector_size(sqlite3_file *) { return kDefaultSectorSize; }
int temp_device_characteristics(sqlite3_file *) { return 0; }

const sqlite3_io_methods kTempMethods = {
    1,
    temp_close,
    temp_read,
    temp_write,
    temp_truncate,
    nothing_to_sync,
    temp_file_size,
    temp_lock,
    temp_lock,
    temp_check_reserved_lock,
    temp_file_control,
    temp_sector_size,
    temp_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// The layer

int vfs_open(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *out_flags) {
  file->pMethods = nullptr;
  if (!name) { // a nameless temporary file, kept in memory
    *temp(file) = TempFile{};
    if (out_flags)
      *out_flags = flags;
    file->pMethods = &kTempMethods;
    return SQLITE_OK;
  }
  if (flags & SQLITE_OPEN_MAIN_DB) {
    File *f = self(file);
    *f = File{};
    f->name = name;
    // The unix layer then opens an existing index file read-only and never creates one.
    const char *parameters[] = {"readonly_shm", "1"};
    f->unix_name = sqlite3_create_filename(name, sqlite3_filename_journal(name),
                                           sqlite3_filename_wal(name), 1, parameters);
    if (!f->unix_name)
      return SQLITE_NOMEM;
    const int rc =
        unix_vfs->xOpen(unix_vfs, f->unix_name, unix_part(file), read_only(flags), out_flags);
    if (rc != SQLITE_OK) {
      sqlite3_free_filename(f->unix_name);
      f->unix_name = nullptr;
      return rc;
    }
    file->pMethods = &kDatabaseMethods;
    return SQLITE_OK;
  }
  if (flags & SQLITE_OPEN_WAL) {
    File *f = self(file);
    *f = File{};
    f->name = name;
    if (const int rc = open_log_if_there(file); rc != SQLITE_OK)
      return rc;
    if (out_flags)
      *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL;
    file->pMethods = &kLogMethods;
    return SQLITE_OK;
  }
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && is_regular_file(name)) // read to see if it is hot
    return unix_vfs->xOpen(unix_vfs, name, file, read_only(flags), out_flags);
  return SQLITE_CANTOPEN;
}

int vfs_delete(sqlite3_vfs *, const char *, int) { return SQLITE_IOERR_DELETE; }

int vfs_access(sqlite3_vfs *, const char *name, int flags, int *out) {
  if (flags == SQLITE_ACCESS_EXISTS) {
    *out = companion_exists(name) ? 1 : 0;
    return SQLITE_OK;
  }
  return unix_vfs->xAccess(unix_vfs, name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs *, const char *name, int size, char *out) {
  return unix_vfs->xFullPathname(unix_vfs, name, size, out);
}
void *vfs_dl_open(sqlite3_vfs *, const char *name) { return unix_vfs->xDlOpen(unix_vfs, name); }
void vfs_dl_error(sqlite3_vfs *, int size, char *out) { unix_vfs->xDlError(unix_vfs, size, out); }
void (*vfs_dl_sym(sqlite3_vfs *, void *handle, const char *symbol))(void) {
  return unix_vfs->xDlSym(unix_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs *, void *handle) { unix_vfs->xDlClose(unix_vfs, handle); }
int vfs_randomness(sqlite3_vfs *, int size, char *out) {
  return unix_vfs->xRandomness(unix_vfs, size, out);
}
// SQLite waits while another program holds a lock or writes the log's index, and retries a read
// of a log whose index it cannot trust up to a hundred times, with waits that add up to some
// seconds; no wait goes past the thread's deadline.
int vfs_sleep(sqlite3_vfs *, int microseconds) {
  const auto deadline = sqlite_deadline();
  if (deadline != SqliteClock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - SqliteClock::now());
    microseconds = static_cast<int>(std::clamp<long long>(left.count(), 0, microseconds));
    if (microseconds == 0)
      return 0;
  }
  return unix_vfs->xSleep(unix_vfs, microseconds);
}
int vfs_current_time(sqlite3_vfs *, double *out) { return unix_vfs->xCurrentTime(unix_vfs, out); }
int vfs_get_last_error(sqlite3_vfs *, int size, char *out) {
  return unix_vfs->xGetLastError(unix_vfs, size, out);
}
int vfs_current_time_int64(sqlite3_vfs *, sqlite3_int64 *out) {
  return unix_vfs->xCurrentTimeInt64(unix_vfs, out);
}

sqlite3_vfs *register_layer() {
  sqlite3_vfs *base = sqlite3_vfs_find("unix");
  if (!base || base->iVersion < 2)
    return nullptr;
  unix_vfs = base;
  if (base->iVersion >= 3 && base->xSetSystemCall)
    base->xSetSystemCall(base, "open",
                         reinterpret_cast<sqlite3_syscall_ptr>(&open_without_waiting));
  static sqlite3_vfs layer{};
  layer.iVersion = 2;
  layer.szOsFile = static_cast<int>(kUnixFileOffset) + base->szOsFile;
  layer.mxPathname = base->mxPathname;
  layer.zName = kVfsName;
  layer.xOpen = vfs_open;
  layer.xDelete = vfs_delete;
  layer.xAccess = vfs_access;
  layer.xFullPathname = vfs_full_pathname;
  layer.xDlOpen = vfs_dl_open;
  layer.xDlError = vfs_dl_error;
  layer.xDlSym = vfs_dl_sym;
  layer.xDlClose = vfs_dl_close;
  layer.xRandomness = vfs_randomness;
  layer.xSleep = vfs_sleep;
  layer.xCurrentTime = vfs_current_time;
  layer.xGetLastError = vfs_get_last_error;
  layer.xCurrentTimeInt64 = vfs_current_time_int64;
  if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK)
    return nullptr;
  return &layer;
}

} // namespace

const char *readonly_vfs_name() {
  static sqlite3_vfs *const layer = register_layer();
  return layer ? layer->zName : nullptr;
}

} // namespace velunor
