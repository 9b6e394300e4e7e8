// A prepared SQLite statement as an owning handle, with the few calls the store makes. Every
// value reaches SQL as a bound parameter; the statement texts are constants of this library.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace libscene::history {

struct StatementFinalize {
  void operator()(sqlite3_stmt *statement) const noexcept { sqlite3_finalize(statement); }
};

class Statement {
 public:
  Statement() = default;

  // SQLITE_OK or the error of sqlite3_prepare_v3.
  int prepare(sqlite3 *db, const char *sql, bool persistent = true) noexcept {
    sqlite3_stmt *raw = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, sql, -1, persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
    handle_.reset(raw);
    return rc;
  }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Binding starts at parameter 1 after each reset.
  Statement &bind(int index, int64_t value) noexcept {
    sqlite3_bind_int64(handle_.get(), index, value);
    return *this;
  }
  Statement &bind(int index, double value) noexcept {
    sqlite3_bind_double(handle_.get(), index, value);
    return *this;
  }
  Statement &bind(int index, std::string_view text) noexcept {
    sqlite3_bind_text(handle_.get(), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
    return *this;
  }
  Statement &bind(int index, std::span<const unsigned char> bytes) noexcept {
    sqlite3_bind_blob(handle_.get(), index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    return *this;
  }
  Statement &bind_null(int index) noexcept {
    sqlite3_bind_null(handle_.get(), index);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() noexcept { return sqlite3_step(handle_.get()); }
  // Steps a statement that returns no row, then resets it: SQLITE_DONE on success.
  int run() noexcept {
    const int rc = step();
    reset();
    return rc;
  }
  // Bindings stay: every call binds each parameter it uses, NULL included.
  void reset() noexcept { sqlite3_reset(handle_.get()); }

  bool is_null(int column) const noexcept {
    return sqlite3_column_type(handle_.get(), column) == SQLITE_NULL;
  }
  int64_t int64(int column) const noexcept { return sqlite3_column_int64(handle_.get(), column); }
  double real(int column) const noexcept { return sqlite3_column_double(handle_.get(), column); }
  std::string_view text(int column) const noexcept {
    const auto *p = sqlite3_column_text(handle_.get(), column);
    const int n = sqlite3_column_bytes(handle_.get(), column);
    return p ? std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(n))
             : std::string_view();
  }
  std::span<const unsigned char> blob(int column) const noexcept {
    const void *p = sqlite3_column_blob(handle_.get(), column);
    const int n = sqlite3_column_bytes(handle_.get(), column);
    return {static_cast<const unsigned char *>(p), p ? static_cast<size_t>(n) : 0};
  }

 private:
  std::unique_ptr<sqlite3_stmt, StatementFinalize> handle_;
};

}  // namespace libscene::history
