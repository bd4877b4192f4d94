#include "common/sqlite_guard.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/sqlite_deadline.h"

namespace velunor {

namespace {

// The SQL functions a look-up may call, each with the number of arguments it may take (-1: any).
// Each takes time in proportion to the length of its arguments, which the bound on values keeps
// within a MiB (common/sqlite_connection.h), so no call of one can run far past the look-up's
// deadline, and none makes a value longer than its arguments. coalesce(), ifnull(), iif() and
// nullif() choose a value; typeof(), abs() and round() look at one (round() keeps at most 30
// digits whatever it is asked); length(), substr() (also substring()), upper() and lower() read
// a text once; trim(), ltrim() and rtrim() with one argument take spaces off its ends.
//
// Every other function is refused, because one call can run far past any deadline or make a
// value far longer than its arguments: printf() and format() repeat a character as often as a
// width says; like(), glob(), regexp() and match() (the LIKE, GLOB, REGEXP and MATCH operators)
// try a pattern at every place of a text, in time that grows with both lengths, and so do
// replace(), instr() and trim() given the characters to take off; zeroblob(), randomblob(),
// hex() and char() make texts as long as they are told; aggregates and window functions gather
// the rows of a whole query; and a function that is not listed here has not been weighed.
struct LinearFunction {
  std::string_view name;
  int arguments;
};
constexpr std::array kLinearFunctions = {
    LinearFunction{"coalesce", -1},  LinearFunction{"ifnull", -1}, LinearFunction{"iif", -1},
    LinearFunction{"nullif", -1},    LinearFunction{"typeof", -1}, LinearFunction{"abs", -1},
    LinearFunction{"round", -1},     LinearFunction{"length", -1}, LinearFunction{"substr", -1},
    LinearFunction{"substring", -1}, LinearFunction{"upper", -1},  LinearFunction{"lower", -1},
    LinearFunction{"trim", 1},       LinearFunction{"ltrim", 1},   LinearFunction{"rtrim", 1},
};

// Whether the function `name` may be called (with `arguments` arguments; -1: the authorizer,
// which does not say how many).
bool linear_function(std::string_view name, int arguments) {
  return std::any_of(kLinearFunctions.begin(), kLinearFunctions.end(), [&](const auto &f) {
    return f.name == name && (arguments < 0 || f.arguments < 0 || f.arguments == arguments);
  });
}

// What the authorizer's `action` asks for, in words.
std::string asked_for(int action, const char *first, const char *second, const char *view) {
  const auto text = [](const char *value) { return std::string(value ? value : ""); };
  switch (action) {
  case SQLITE_FUNCTION: {
    const std::string name = text(second);
    std::string what = fmt::format("the SQL function {}()", name);
    if (name == "like" || name == "glob" || name == "regexp" || name == "match")
      what += fmt::format(" (also the {} operator)", name == "like"     ? "LIKE"
                                                     : name == "glob"   ? "GLOB"
                                                     : name == "regexp" ? "REGEXP"
                                                                        : "MATCH");
    return what;
  }
  case SQLITE_RECURSIVE:
    // The authorizer names the recursive query itself here, not a view.
    return view ? fmt::format("the recursive query {} (WITH RECURSIVE)", view)
                : std::string("a recursive query (WITH RECURSIVE)");
  case SQLITE_PRAGMA:
    return fmt::format("PRAGMA {}", text(first));
  case SQLITE_READ:
    return fmt::format("reading {}.{}", text(first), text(second));
  case SQLITE_SELECT:
    return "a query";
  default:
    return fmt::format("a statement that is no query (authorizer action {})", action);
  }
}

// Whether an opcode of a statement's program calls an SQL function (Function, PureFunc, and
// the aggregate steps AggStep, AggFinal, AggValue, AggInverse).
bool calls_function(std::string_view opcode) {
  return opcode.find("Func") != std::string_view::npos || opcode.starts_with("Agg");
}

// The number of arguments in "name(count)", how a statement's program lists a call; -1 when it
// does not say.
int called_with(const std::string &call) {
  const auto open = call.find('(');
  if (open == std::string::npos)
    return -1;
  try {
    return std::stoi(call.substr(open + 1));
  } catch (const std::exception &) {
    return -1;
  }
}

std::string refused_text(const std::string &refusal) {
  return fmt::format("{} (code {}): {}", sqlite3_errstr(SQLITE_AUTH), SQLITE_AUTH, refusal);
}

} // namespace

SqliteGuard::SqliteGuard(sqlite3 *db) : db_(db) {
  if (db_ != nullptr)
    sqlite3_set_authorizer(db_, &SqliteGuard::authorize, this);
}

int SqliteGuard::authorize(void *guard, int action, const char *first, const char *second,
                           const char * /*database*/, const char *view) {
  return static_cast<SqliteGuard *>(guard)->decide(action, first, second, view);
}

int SqliteGuard::decide(int action, const char *first, const char *second, const char *view) {
  if (sqlite_deadline_passed()) {
    past_deadline_ = true;
    return SQLITE_DENY;
  }
  if (own_) {
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (second != nullptr && linear_function(second, -1))
        return SQLITE_OK;
      break;
    case SQLITE_PRAGMA:
      if (!setting_.empty() && first != nullptr && second != nullptr && first == setting_ &&
          second == setting_value_)
        return SQLITE_OK;
      break;
    default:
      break;
    }
  }
  if (refusal_.empty()) {
    refused_outside_ = !own_;
    std::string what = asked_for(action, first, second, view);
    if (view != nullptr && action != SQLITE_RECURSIVE)
      what += fmt::format(" in {}", view);
    if (!own_)
      what += " while the look-up runs";
    refuse(what);
  }
  return SQLITE_DENY;
}

void SqliteGuard::refuse(const std::string &what) {
  refusal_ = fmt::format("the product database asks for {}, which a look-up does not allow", what);
}

namespace {

// Whether `code` is how SQLite fails on a refusal of the authorizer: SQLITE_AUTH, or
// SQLITE_ERROR for a refused function ("not authorized to use function: ...").
bool refusal_code(int code) {
  return (code & 0xFF) == SQLITE_AUTH || (code & 0xFF) == SQLITE_ERROR;
}

} // namespace

std::string SqliteGuard::last_error() const {
  const int code = sqlite3_extended_errcode(db_);
  if (refusal_code(code) && past_deadline_)
    return fmt::format("{} (code {})", sqlite3_errstr(SQLITE_INTERRUPT), SQLITE_INTERRUPT);
  if (refusal_code(code) && !refusal_.empty())
    return refused_text(refusal_);
  return fmt::format("{} (code {})", sqlite3_errmsg(db_), code);
}

bool SqliteGuard::refused_preparing_again(int rc) const {
  return refusal_code(rc) && refused_outside_;
}

Expected<sqlite3_stmt *, std::string> SqliteGuard::prepare(const std::string &sql, unsigned flags) {
  refusal_.clear();
  refused_outside_ = false;
  past_deadline_ = false;
  sqlite3_stmt *stmt = nullptr;
  own_ = true;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, flags, &stmt, nullptr);
  own_ = false;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(last_error());
  }
  if (auto checked = check_program(sql); !checked) {
    sqlite3_finalize(stmt);
    return unexpected(checked.error());
  }
  return stmt;
}

// The program of `sql` as SQLite lists it (EXPLAIN), prepared on the same schema as the
// statement itself; a call of an SQL function in it is refused.
Expected<void, std::string> SqliteGuard::check_program(const std::string &sql) {
  sqlite3_stmt *raw = nullptr;
  own_ = true;
  int rc = sqlite3_prepare_v2(db_, ("EXPLAIN " + sql).c_str(), -1, &raw, nullptr);
  own_ = false;
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> explain(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK)
    return unexpected(last_error());
  constexpr int kOpcode = 1;
  constexpr int kP4 = 5; // of a function call: the function's name, "(", its argument count
  while ((rc = sqlite3_step(explain.get())) == SQLITE_ROW) {
    const auto *opcode =
        reinterpret_cast<const char *>(sqlite3_column_text(explain.get(), kOpcode));
    if (opcode == nullptr || !calls_function(opcode))
      continue;
    const auto *p4 = reinterpret_cast<const char *>(sqlite3_column_text(explain.get(), kP4));
    const std::string call = p4 ? p4 : "";
    const std::string name = call.substr(0, call.find('('));
    const int arguments = called_with(call);
    if (linear_function(name, arguments))
      continue;
    if (linear_function(name, -1))
      refuse(fmt::format("the SQL function {}() with {} arguments", name, arguments));
    else
      refuse(fmt::format("the SQL function {}()", name));
    return unexpected(refused_text(refusal_));
  }
  if (rc != SQLITE_DONE)
    return unexpected(last_error());
  return {};
}

Expected<void, std::string> SqliteGuard::apply_setting(std::string_view name,
                                                       std::string_view value) {
  setting_ = name;
  setting_value_ = value;
  auto stmt = prepare(fmt::format("PRAGMA {} = {}", name, value));
  setting_ = {};
  setting_value_ = {};
  if (!stmt)
    return unexpected(stmt.error());
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> owner(*stmt, &sqlite3_finalize);
  const int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    return unexpected(last_error());
  return {};
}

} // namespace velunor
