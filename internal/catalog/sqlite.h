#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellora::catalog {

// Bytes bound to or read from a BLOB column.
using Blob = std::span<const unsigned char>;

// Bytes held in a string as a blob argument, and a blob column as bytes.
inline Blob AsBlob(std::string_view data) {
  return Blob(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
inline std::string BlobText(Blob blob) {
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// One statement argument: NULL, an integer, a real, a text or a blob.
// Texts and blobs are referenced, not copied: they must outlive the call.
class Arg {
 public:
  Arg(std::nullptr_t) : value_(nullptr) {}
  Arg(int v) : value_(int64_t(v)) {}
  Arg(int64_t v) : value_(v) {}
  Arg(bool v) : value_(int64_t(v ? 1 : 0)) {}
  Arg(double v) : value_(v) {}
  Arg(std::string_view v) : value_(v) {}
  Arg(const std::string& v) : value_(std::string_view(v)) {}
  Arg(const char* v) : value_(std::string_view(v)) {}
  Arg(Blob v) : value_(v) {}
  template <typename T>
  Arg(const std::optional<T>& v) : value_(nullptr) {
    if (v) *this = Arg(*v);
  }

 private:
  friend class Executor;
  std::variant<std::nullptr_t, int64_t, double, std::string_view, Blob> value_;
};

// The prepared statements of one connection, kept between calls by their
// SQL text: a catalog operation runs the same few statements over and over,
// and preparing one costs about as much as running it. A statement is taken
// out while in use, so a nested use of the same text prepares its own.
// Belongs to the thread that holds the connection.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Clear(); }

  // A ready statement for the text, or nullptr when none is kept.
  sqlite3_stmt* Take(std::string_view sql);
  // Resets the statement, clears its arguments and keeps it for the next
  // Take of its text; finalizes it when one is kept already or the cache
  // is full (statements built from changing text would fill it).
  void Give(sqlite3_stmt* stmt);
  // Finalizes every kept statement; the connection can close afterwards.
  void Clear();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> kept_;
};

// Rows is the result set of one query, read forward. It holds the
// connection (through the lease it came from) until it is destroyed.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;
  ~Rows();

  // Moves to the next row: true when there is one.
  Result<bool> Next();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  // Valid until the next call of Next.
  std::string_view TextView(int column) const;
  Blob Bytes(int column) const;
  std::optional<int64_t> OptionalInt(int column) const;
  std::optional<double> OptionalDouble(int column) const;

  // Calls read(*this) on every remaining row; stops at the first error.
  template <typename Read>
  Status ForEach(Read read) {
    while (true) {
      auto more = Next();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
      read(*this);
    }
  }

 private:
  friend class Executor;
  Rows(sqlite3_stmt* stmt, const Context* ctx, StatementCache* cache)
      : stmt_(stmt), ctx_(ctx), cache_(cache) {}
  sqlite3_stmt* stmt_;
  const Context* ctx_;
  StatementCache* cache_;
};

// Executor runs statements on the held connection. It is either a Lease
// (the connection itself) or a Transaction on it; the catalog's internal
// helpers take one so that they run both inside and outside transactions.
// An executor belongs to the thread that acquired it.
class Statement;

class Executor {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs a script of statements without arguments.
  Status Script(std::string_view sql);
  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> Run(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Run(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<int64_t> Run(std::string_view sql, std::span<const Arg> args);
  // Starts a query; the rows must be read before the next statement runs.
  Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> Query(std::string_view sql, std::span<const Arg> args);
  // A query positioned on its first row; Error::NotFound when there is none.
  // For a writing statement (RETURNING) outside a transaction the engine
  // commits only after that row, and a failed commit goes unreported: run
  // those in a transaction.
  Result<Rows> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return QueryRow(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result<Rows> QueryRow(std::string_view sql, std::span<const Arg> args);
  // A statement prepared once, to run many times (the rows of a large
  // import), where preparing each run would cost more than running it.
  Result<Statement> Prepared(std::string_view sql);

  const Context& context() const { return *ctx_; }

 protected:
  Executor(sqlite3* db, const Context* ctx, StatementCache* cache)
      : db_(db), ctx_(ctx), cache_(cache) {}
  ~Executor() = default;
  sqlite3* db_;
  const Context* ctx_;
  StatementCache* cache_;

 private:
  friend class Statement;
  Result<sqlite3_stmt*> Prepare(std::string_view sql, std::span<const Arg> args);
  // Binds the arguments in order; SQLITE_OK or the failing code.
  static int Bind(sqlite3_stmt* stmt, std::span<const Arg> args);
};

// A prepared statement of one executor, run again with new arguments each
// time; it must not outlive the executor and belongs to its thread.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Runs it to its end; returns the number of rows it changed.
  Result<int64_t> Run(std::initializer_list<Arg> args);
  // Runs it to its end and returns the first column of its first row as
  // text; Error::NotFound when it gave no row.
  Result<std::string> Text(std::initializer_list<Arg> args);

 private:
  friend class Executor;
  Statement(sqlite3_stmt* stmt, const Context* ctx, StatementCache* cache)
      : stmt_(stmt), ctx_(ctx), cache_(cache) {}
  Status start(std::initializer_list<Arg> args);

  sqlite3_stmt* stmt_;
  const Context* ctx_;
  StatementCache* cache_;
};

class Database;

// Lease is exclusive use of the catalog's one connection, from Acquire until
// it is destroyed. While it lives, the connection is interrupted when its
// context ends.
class Lease : public Executor {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

 private:
  friend class Database;
  friend class Transaction;
  Lease(Database* owner, sqlite3* db, StatementCache* cache, Context ctx);
  Database* owner_;
  std::unique_ptr<Context> context_;  // stable address for the executor and rows
  CancelHook interrupt_;
};

// Transaction is a deferred transaction on a lease it owns: rolled back
// when destroyed without Commit.
class Transaction : public Executor {
 public:
  static Result<Transaction> Begin(Lease lease);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();

 private:
  explicit Transaction(Lease lease);
  Lease lease_;
  bool open_ = true;
};

// Database is the handle to one SQLite file with exactly one connection,
// opened at the first Acquire. Any thread may Acquire; callers queue for
// the connection. A thread that already holds it gets an internal error
// instead of a deadlock: no catalog operation may call another while it
// holds a lease, a transaction or a result set.
class Database {
 public:
  Database(std::string uri, bool read_only);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the connection (or for ctx to end) and opens it if needed.
  Result<Lease> Acquire(const Context& ctx = Context());
  // Closes the connection; later Acquire calls fail.
  Status Close();

 private:
  friend class Lease;
  void Release();
  Status OpenLocked();

  const std::string uri_;
  const bool read_only_;
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
  bool closed_ = false;
  std::thread::id holder_;
  // The callers waiting, in the order they came: the connection goes to
  // the first, so one that takes it again and again (a long read in
  // steps) cannot keep the others waiting.
  std::deque<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
  sqlite3* db_ = nullptr;
  StatementCache statements_;
};

// The URI filename SQLite opens for a path: "file://" + the absolute path
// percent-encoded, with "?mode=ro" when read-only.
std::string FileURI(const std::string& path, bool read_only);

}  // namespace vellora::catalog
