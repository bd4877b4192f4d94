#include "common/sqlite_format_guard.h"

#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

namespace velunor {

namespace {

// The arguments after the format, taken in turn as SQLite's printf() takes them.
class Arguments {
public:
  Arguments(int count, sqlite3_value **values) : count_(count), values_(values) {}

  // A width or precision given as "*": the argument's 64-bit value cut to an int; 0 when no
  // argument is left.
  int next_int() {
    if (used_ >= count_)
      return 0;
    return static_cast<int>(sqlite3_value_int64(values_[used_++]));
  }
  void skip() {
    if (used_ < count_)
      ++used_;
  }

private:
  int count_;
  sqlite3_value **values_;
  int used_ = 0;
};

// Whether a "%c" of the format repeats its character more than `limit` times. The conversions
// are read as SQLite's printf() reads them: flags, a width (digits or "*"), a precision ("."
// and digits or "*"), "l" or "ll", then the letter; "*" and every conversion but "%%" and "%n"
// take the next argument, and an unknown letter ends the formatting.
bool repeats_beyond(const char *format, Arguments arguments, int limit) {
  for (const char *at = format; *at != '\0'; ++at) {
    if (*at != '%')
      continue;
    char c = *++at;
    if (c == '\0')
      return false;
    int precision = -1;
    bool done = false;
    do {
      switch (c) {
      case '-':
      case '+':
      case ' ':
      case '#':
      case '!':
      case '0':
      case ',':
        break;
      case 'l':
        c = *++at;
        if (c == 'l')
          c = *++at;
        done = true;
        break;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        while ((c = *++at) >= '0' && c <= '9') {
        }
        if (c != '.' && c != 'l')
          done = true;
        else
          --at;
        break;
      case '*':
        arguments.next_int();
        if ((c = at[1]) != '.' && c != 'l') {
          c = *++at;
          done = true;
        }
        break;
      case '.':
        c = *++at;
        if (c == '*') {
          precision = arguments.next_int();
          if (precision < 0)
            precision = precision >= -INT_MAX ? -precision : -1;
          c = *++at;
        } else {
          unsigned digits = 0;
          for (; c >= '0' && c <= '9'; c = *++at)
            digits = digits * 10 + static_cast<unsigned>(c - '0');
          precision = static_cast<int>(digits & 0x7fffffffU);
        }
        if (c == 'l')
          --at;
        else
          done = true;
        break;
      default:
        done = true;
        break;
      }
    } while (!done && (c = *++at) != '\0');

    switch (c) {
    case 'c':
      if (precision > limit)
        return true;
      arguments.skip();
      break;
    case '%':
    case 'n':
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'r':
    case 'p':
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 's':
    case 'z':
    case 'q':
    case 'Q':
    case 'w':
      arguments.skip();
      break;
    default:
      return false;
    }
  }
  return false;
}

// SQLite's own printf() or format(), called on a private in-memory connection where it is not
// replaced. Belongs to one connection, so it is used by one thread at a time.
class BuiltIn {
public:
  explicit BuiltIn(const char *name) : name_(name) {}
  ~BuiltIn() {
    for (sqlite3_stmt *statement : statements_)
      sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }
  BuiltIn(const BuiltIn &) = delete;
  BuiltIn &operator=(const BuiltIn &) = delete;

  void call(sqlite3_context *context, int argc, sqlite3_value **argv) {
    sqlite3_stmt *statement = prepared(argc, sqlite3_context_db_handle(context));
    if (statement == nullptr) {
      sqlite3_result_error(context, db_ ? sqlite3_errmsg(db_) : "out of memory", -1);
      sqlite3_result_error_code(context, db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM);
      return;
    }
    for (int i = 0; i < argc; ++i)
      sqlite3_bind_value(statement, i + 1, argv[i]);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      sqlite3_result_value(context, sqlite3_column_value(statement, 0));
    } else {
      sqlite3_result_error(context, sqlite3_errmsg(db_), -1);
      sqlite3_result_error_code(context, sqlite3_extended_errcode(db_));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }

private:
  // "SELECT printf(?, ?, …)" with `argc` parameters, prepared once per count.
  sqlite3_stmt *prepared(int argc, sqlite3 *caller) {
    if (db_ == nullptr) {
      if (sqlite3_open_v2(":memory:", &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK)
        return nullptr;
      sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, sqlite3_limit(caller, SQLITE_LIMIT_LENGTH, -1));
    }
    if (static_cast<std::size_t>(argc) >= statements_.size())
      statements_.resize(static_cast<std::size_t>(argc) + 1, nullptr);
    sqlite3_stmt *&statement = statements_[static_cast<std::size_t>(argc)];
    if (statement == nullptr) {
      std::string sql = std::string("SELECT ") + name_ + "(";
      for (int i = 0; i < argc; ++i)
        sql += i == 0 ? "?" : ", ?";
      sql += ")";
      if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                             nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
      }
    }
    return statement;
  }

  const char *name_;
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> statements_; // by argument count
};

void guarded(sqlite3_context *context, int argc, sqlite3_value **argv) {
  const auto *format =
      argc >= 1 ? reinterpret_cast<const char *>(sqlite3_value_text(argv[0])) : nullptr;
  const int limit = sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1);
  if (format != nullptr && repeats_beyond(format, Arguments(argc - 1, argv + 1), limit)) {
    sqlite3_result_error_toobig(context);
    return;
  }
  static_cast<BuiltIn *>(sqlite3_user_data(context))->call(context, argc, argv);
}

void destroy(void *built_in) { std::unique_ptr<BuiltIn>(static_cast<BuiltIn *>(built_in)); }

} // namespace

Expected<void, std::string> install_format_guard(sqlite3 *db) {
  for (const char *name : {"printf", "format"}) {
    auto built_in = std::make_unique<BuiltIn>(name);
    // On failure SQLite calls `destroy` itself.
    if (sqlite3_create_function_v2(
            db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, built_in.release(),
            &guarded, nullptr, nullptr, &destroy) != SQLITE_OK)
      return unexpected(std::string(sqlite3_errmsg(db)));
  }
  return {};
}

} // namespace velunor
