/*
 * Shares one SQLite connection among threads, one holder at a time, and turns engine codes into
 * errors. Database::Acquire queues the caller, opens the file on first use and hands out a Lease;
 * a Transaction takes a Lease over and rolls back unless it was committed. Prepared statements
 * leave the connection's StatementCache while in use and come back when their Run, Rows or
 * Statement ends, so Rows and Statement objects must end before the Lease they came from.
 * Cancelling the context interrupts a running statement, and the caller then gets the context's
 * error.
 */
#include "internal/catalog/sqlite.h"

#include <sqlite3.h>

#include <cerrno>

namespace vellora::catalog {
namespace {

// How long the engine keeps trying for a lock that another connection holds before it gives up
// with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// More distinct statements than the catalog's operations use together.
constexpr size_t kMaxCachedStatements = 256;

// Whether the file system's last refusal on one of the connection's files
// (the database, its log or their shared index) was for want of room. The
// engine notes the system's error for some failures only; the database and
// the log keep their own.
bool RefusedForRoom(sqlite3* db) {
  auto full = [](int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; };
  if (full(sqlite3_system_errno(db))) return true;
  int last = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &last) == SQLITE_OK && full(last))
    return true;
  sqlite3_file* log = nullptr;
  // The engine may have no log file open, and then there are no methods to call through.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
      !log->pMethods || !log->pMethods->xFileControl) {
    return false;
  }
  last = 0;
  return log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &last) == SQLITE_OK &&
         full(last);
}

// The engine's failure with its message; a full disk (SQLITE_FULL, or a
// write that the file system refused for want of room) is of the kind
// kNoSpace.
Error EngineFailure(sqlite3* db, int code, const char* message) {
  // The low byte holds the primary code and the higher bits the detail: SQLITE_IOERR_WRITE is 778,
  // and 778 & 0xff is 10, SQLITE_IOERR.
  bool full = (code & 0xff) == SQLITE_FULL;
  if (!full && db && (code & 0xff) == SQLITE_IOERR) {
    // The detail is asked for separately because OpenLocked leaves extended result codes off. Only
    // failures of writing, flushing or resizing can come from want of room; a failed read stays an
    // ordinary failure.
    switch (sqlite3_extended_errcode(db)) {
      case SQLITE_IOERR_WRITE:
      case SQLITE_IOERR_FSYNC:
      case SQLITE_IOERR_TRUNCATE:
      case SQLITE_IOERR_SHMSIZE: full = RefusedForRoom(db); break;
      default: break;
    }
  }
  return Error(message ? message : sqlite3_errstr(code),
               full ? ErrorKind::kNoSpace : ErrorKind::kFailure);
}

Error EngineError(sqlite3* db, int code, const Context& ctx) {
  // An interrupt without an ended context is still reported as the engine's own failure.
  if (code == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err().error();
  return EngineFailure(db, code, db ? sqlite3_errmsg(db) : nullptr);
}

}  // namespace

std::string FileURI(const std::string& path, bool read_only) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  if (read_only) uri += "?mode=ro";
  return uri;
}

// ---- StatementCache

sqlite3_stmt* StatementCache::Take(std::string_view sql) {
  // The statement leaves the map while in use. A second use of the same SQL in the meantime finds
  // nothing and prepares its own, so two readers never step one statement.
  auto found = kept_.find(sql);
  if (found == kept_.end()) return nullptr;
  sqlite3_stmt* stmt = found->second;
  kept_.erase(found);
  return stmt;
}

void StatementCache::Give(sqlite3_stmt* stmt) {
  // The reset ends the statement's hold on the database, and clearing the bindings drops pointers
  // to arguments that may be gone before the next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* sql = sqlite3_sql(stmt);
  // The statement is finalized instead of kept when the cache is full or already has one for this
  // SQL, as happens after two were in use at once.
  if (sql == nullptr || kept_.size() >= kMaxCachedStatements ||
      !kept_.try_emplace(std::string(sql), stmt).second) {
    sqlite3_finalize(stmt);
  }
}

void StatementCache::Clear() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
}

// ---- Rows

Rows::Rows(Rows&& other) noexcept : stmt_(other.stmt_), ctx_(other.ctx_), cache_(other.cache_) {
  // Leaves the moved-from object without a statement, so that only one of the two gives it back.
  other.stmt_ = nullptr;
}

Rows::~Rows() {
  if (stmt_) cache_->Give(stmt_);
}

Result<bool> Rows::Next() {
  if (auto s = ctx_->Err(); !s) return Fail(s.error());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(EngineError(sqlite3_db_handle(stmt_), rc, *ctx_));
}

bool Rows::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Rows::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Rows::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Rows::Text(int column) const { return std::string(TextView(column)); }

// The view points into the engine's row and holds only until the next call of Next or the end of
// the Rows; Text makes a copy. The size is asked for after the text because fetching the text may
// convert the value and change its length. NULL and empty text both give an empty view; IsNull
// tells them apart.
std::string_view Rows::TextView(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string_view(reinterpret_cast<const char*>(text), size_t(size))
              : std::string_view();
}

Blob Rows::Bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // The engine returns a null pointer for a blob of zero length as well as for NULL, so both come
  // back empty.
  if (!data) return {};
  return Blob(static_cast<const unsigned char*>(data), size_t(size));
}

std::optional<int64_t> Rows::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::optional<double> Rows::OptionalDouble(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Double(column);
}

// ---- Executor

Result<sqlite3_stmt*> Executor::Prepare(std::string_view sql, std::span<const Arg> args) {
  // On success the caller holds the statement and must see that it goes back to the cache; on
  // failure nothing is left to give back.
  if (auto s = ctx_->Err(); !s) return Fail(s.error());
  sqlite3_stmt* stmt = cache_->Take(sql);
  if (stmt == nullptr) {
    int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return Fail(EngineError(db_, rc, *ctx_));
    // The engine accepts text that holds only spaces or a comment and returns no statement for it.
    if (stmt == nullptr) return Fail(Error::Internal("empty statement"));
  }
  int rc = Bind(stmt, args);
  if (rc != SQLITE_OK) {
    // The error is built before Give, whose calls into the engine could replace the connection's
    // last message.
    Error e = EngineError(db_, rc, *ctx_);
    cache_->Give(stmt);
    return Fail(e);
  }
  return stmt;
}

int Executor::Bind(sqlite3_stmt* stmt, std::span<const Arg> args) {
  // SQL parameters count from 1. A parameter without an argument keeps what it had, which is NULL
  // for a statement fresh from Prepare.
  int index = 1;
  for (const Arg& arg : args) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            // SQLITE_STATIC makes the engine keep the pointer, not a copy, so the caller's text
            // must stay alive for as long as the statement is stepped.
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            // A null pointer would bind NULL; the "" keeps an empty blob a blob of length zero.
            return sqlite3_bind_blob64(stmt, index, v.empty() ? "" : (const void*)v.data(),
                                       v.size(), SQLITE_STATIC);
          }
        },
        arg.value_);
    if (rc != SQLITE_OK) return rc;
    ++index;
  }
  return SQLITE_OK;
}

Result<Statement> Executor::Prepared(std::string_view sql) {
  auto stmt = Prepare(sql, {});
  if (!stmt) return Fail(stmt.error());
  return Statement(*stmt, ctx_, cache_);
}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), ctx_(other.ctx_), cache_(other.cache_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) cache_->Give(stmt_);
}

Status Statement::start(std::initializer_list<Arg> args) {
  if (auto s = ctx_->Err(); !s) return s;
  // The engine refuses to bind to a statement that was stepped and not reset. A reset keeps the
  // old bindings, so each run should pass a value for every parameter: a shorter list would leave
  // the last run's values in the rest.
  sqlite3_reset(stmt_);
  int rc = Executor::Bind(stmt_, std::span<const Arg>(args.begin(), args.size()));
  if (rc != SQLITE_OK) return Fail(EngineError(sqlite3_db_handle(stmt_), rc, *ctx_));
  return Ok();
}

Result<int64_t> Statement::Run(std::initializer_list<Arg> args) {
  if (auto s = start(args); !s) return Fail(s.error());
  int rc;
  // Rows from a RETURNING clause are dropped, but the statement must be stepped to its end to be
  // complete.
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  // Reset at once, so the statement holds no read or write position between runs.
  if (rc != SQLITE_DONE) {
    Error e = EngineError(sqlite3_db_handle(stmt_), rc, *ctx_);
    sqlite3_reset(stmt_);
    return Fail(e);
  }
  sqlite3_reset(stmt_);
  return int64_t(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

Result<std::string> Statement::Text(std::initializer_list<Arg> args) {
  if (auto s = start(args); !s) return Fail(s.error());
  std::optional<std::string> first;
  int rc;
  // Steps on after the first row, whose first column is the answer, so that a writing statement
  // finishes as well.
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    if (!first) {
      const unsigned char* text = sqlite3_column_text(stmt_, 0);
      first = text ? std::string(reinterpret_cast<const char*>(text),
                                 size_t(sqlite3_column_bytes(stmt_, 0)))
                   : std::string();
    }
  }
  if (rc != SQLITE_DONE) {
    Error e = EngineError(sqlite3_db_handle(stmt_), rc, *ctx_);
    sqlite3_reset(stmt_);
    return Fail(e);
  }
  sqlite3_reset(stmt_);
  if (!first) return Fail(Error::NotFound("sql: no rows in result set"));
  return *first;
}

Status Executor::Script(std::string_view sql) {
  if (auto s = ctx_->Err(); !s) return s;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. It runs the
  // statements in turn and stops at the first failure; outside a transaction, those before it stay
  // done.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = (rc == SQLITE_INTERRUPT && ctx_->Done()) ? ctx_->Err().error()
                                                       : EngineFailure(db_, rc, message);
    sqlite3_free(message);
    return Fail(e);
  }
  return Ok();
}

Result<int64_t> Executor::Run(std::string_view sql, std::span<const Arg> args) {
  auto stmt = Prepare(sql, args);
  if (!stmt) return Fail(stmt.error());
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error e = EngineError(db_, rc, *ctx_);
    cache_->Give(*stmt);
    return Fail(e);
  }
  // Counts the rows the statement changed directly: deleting one source gives 1, however many
  // links go with it. A statement that is no INSERT, UPDATE or DELETE leaves the count of an
  // earlier one.
  int64_t changes = sqlite3_changes64(db_);
  cache_->Give(*stmt);
  return changes;
}

Result<Rows> Executor::Query(std::string_view sql, std::span<const Arg> args) {
  auto stmt = Prepare(sql, args);
  if (!stmt) return Fail(stmt.error());
  return Rows(*stmt, ctx_, cache_);
}

Result<Rows> Executor::QueryRow(std::string_view sql, std::span<const Arg> args) {
  auto rows = Query(sql, args);
  if (!rows) return rows;
  // The Rows is returned standing on its first row, so the caller reads columns without calling
  // Next. The statement stays unfinished until that Rows is destroyed.
  auto found = rows->Next();
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Error::NotFound("sql: no rows in result set"));
  return rows;
}

// ---- Lease

Lease::Lease(Database* owner, sqlite3* db, StatementCache* cache, Context ctx)
    : Executor(db, nullptr, cache),
      owner_(owner),
      context_(std::make_unique<Context>(std::move(ctx))) {
  // The context is on the heap so that its address holds when the Lease is moved; Rows, Statement
  // and Transaction keep the same pointer.
  ctx_ = context_.get();
  interrupt_ = context_->OnCancel([db] { sqlite3_interrupt(db); });
}

Lease::Lease(Lease&& other) noexcept
    : Executor(other.db_, other.ctx_, other.cache_),
      owner_(other.owner_),
      context_(std::move(other.context_)),
      interrupt_(std::move(other.interrupt_)) {
  // Only the Lease moved to may release the connection.
  other.owner_ = nullptr;
}

Lease::~Lease() {
  // Withdrawn before the release, so that a late cancel cannot interrupt the next holder's
  // statement.
  interrupt_.Withdraw();
  if (owner_) owner_->Release();
}

// ---- Transaction

Transaction::Transaction(Lease lease)
    : Executor(lease.db_, lease.ctx_, lease.cache_), lease_(std::move(lease)) {}

Result<Transaction> Transaction::Begin(Lease lease) {
  // A plain BEGIN takes no lock until the first read or write, so a busy database may show up only
  // in a later statement. If BEGIN fails, the lease ends here and the connection is free again.
  if (auto s = lease.Script("BEGIN"); !s) return Fail(s.error());
  return Transaction(std::move(lease));
}

Transaction::Transaction(Transaction&& other) noexcept
    : Executor(other.db_, other.ctx_, other.cache_),
      lease_(std::move(other.lease_)),
      open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  // This runs before the member lease_ is destroyed, so the connection is still held during the
  // rollback.
  if (open_) {
    // Runs even when the context has ended, so it goes straight to the engine.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Transaction::Commit() {
  if (!open_) return Fail(Error::Internal("transaction already finished"));
  char* message = nullptr;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = EngineFailure(db_, rc, message);
    sqlite3_free(message);
    return Fail(e);  // the destructor rolls back
  }
  open_ = false;
  return Ok();
}

// ---- Database

Database::Database(std::string uri, bool read_only) : uri_(std::move(uri)), read_only_(read_only) {}

Database::~Database() { (void)Close(); }

Status Database::OpenLocked() {
  // Called with mu_ held. The file is opened by the first Acquire and stays open until Close.
  if (db_) return Ok();
  // NOMUTEX turns off the engine's own locking of the connection; the queue in Acquire keeps
  // threads apart instead.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle. It carries the message, so the error is built
    // first, and it has to be closed.
    Error e = EngineFailure(db, rc, db ? sqlite3_errmsg(db) : nullptr);
    sqlite3_close(db);
    return Fail(e);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  char* message = nullptr;
  // WAL with synchronous NORMAL: a commit survives a crash of the program;
  // a power loss may drop the newest commits but never corrupts the file.
  // A 64 MiB page cache holds the link and photo tables of a large library.
  // The log is copied back into the file (and both flushed to disk) every
  // 10,000 pages instead of SQLite's 1,000: a run item's commit writes some
  // 30 pages, and those flushes were most of what a run's writer waited on.
  // The log stays under 40 MiB. Temporary storage stays in memory: the
  // statement journals of a long transaction (a library restore writes one
  // per statement) would otherwise spill to a file and cost a write per page.
  rc = sqlite3_exec(db,
                    "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
                    "PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 10000; "
                    "PRAGMA temp_store = MEMORY",
                    nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = EngineFailure(db, rc, message);
    sqlite3_free(message);
    sqlite3_close(db);
    return Fail(e);
  }
  // Set only once the settings are in force, so after a failure the next Acquire tries the whole
  // opening again.
  db_ = db;
  return Ok();
}

Result<Lease> Database::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Such a thread would wait for itself for ever. The holder is the thread that called Acquire,
  // even if the Lease is later moved to another.
  if (held_ && holder_ == std::this_thread::get_id()) {
    return Fail(Error::Internal("catalog connection requested by a thread that already holds it"));
  }
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  // Tickets are served in order. With 7, 8 and 9 waiting, a cancelled 8 takes itself out and 9
  // follows 7.
  while (held_ || queue_.front() != ticket) {
    if (ctx.Done()) {
      std::erase(queue_, ticket);
      // The next in line may be free to go now.
      free_.notify_all();
      return Fail(ctx.Err().error());
    }
    // Waits in short slices so that a cancelled caller stops queueing.
    free_.wait_for(lock, std::chrono::milliseconds(20));
  }
  queue_.pop_front();
  // The context is checked again because a caller that did not have to wait never entered the
  // loop. Its ticket is already out of the queue, so a failure here does not block those behind
  // it.
  Status ready = ctx.Err();
  if (ready && closed_) ready = Fail("sql: database is closed");
  if (ready) ready = OpenLocked();
  if (!ready) {
    // Not taken: the next in line goes.
    free_.notify_all();
    return Fail(ready.error());
  }
  held_ = true;
  holder_ = std::this_thread::get_id();
  return Lease(this, db_, &statements_, ctx);
}

void Database::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
    holder_ = {};
  }
  // Wakes all waiters, since only the one whose ticket is in front can go on and notify_one might
  // pick another.
  free_.notify_all();
}

Status Database::Close() {
  std::unique_lock lock(mu_);
  // Waits for the current holder to finish, so the thread that holds a Lease must not call this.
  // Later calls of Acquire fail, and closing again does nothing.
  free_.wait(lock, [&] { return !held_; });
  closed_ = true;
  if (!db_) return Ok();
  // sqlite3_close refuses to close a connection that still has prepared statements.
  statements_.Clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(sqlite3_errmsg(db_));
  db_ = nullptr;
  return Ok();
}

}  // namespace vellora::catalog
