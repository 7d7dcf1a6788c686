#include "db/postgres_statements.h"

#include <array>
#include <cctype>
#include <charconv>
#include <iterator>

#include <libpq-fe.h>

namespace moku::db {
namespace {

// SOCI's words for a statement the server refused at each step, kept so
// that callers read the same messages whichever path ran the statement.
constexpr const char* kPrepareFailed = "Cannot prepare statement.";
constexpr const char* kExecuteFailed = "Cannot execute query.";
constexpr const char* kConversionFailed = "Cannot convert data.";
// SQLSTATEs of a kept statement gone stale: the server no longer has it,
// or the tables under it changed so that its columns did.
constexpr std::string_view kNoSuchStatement = "26000";
constexpr std::string_view kResultChanged = "0A000";

bool Succeeded(PGresult* result) {
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

std::string_view SqlState(PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? std::string_view(state) : std::string_view();
}

// Worded as SOCI words it: the step, the state, then the server's message.
DriverFailure FailureOf(PGresult* result, PGconn* conn, const char* step) {
  std::string message = step;
  if (PQresultStatus(result) == PGRES_FATAL_ERROR) {
    message += " Fatal error.";
    if (PQstatus(conn) == CONNECTION_BAD) message += " Connection failed.";
  }
  // No result at all: libpq could not even send; the connection says why.
  const char* why = result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  if (why != nullptr && *why != '\0') message += std::string(" ") + why;
  return DriverFailure{.message = OneLine(message),
                       .failure = ClassifyPostgres(SqlState(result), conn)};
}

// "a = ? AND b = ?" becomes "a = $1 AND b = $2". Our statements come from
// code and carry no "?" inside literals.
std::string Numbered(std::string_view sql, int& count) {
  std::string out;
  out.reserve(sql.size() + 16);
  count = 0;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++count);
    } else {
      out += c;
    }
  }
  return out;
}

// An integer column as SOCI reads it: the whole text a decimal number, or
// PostgreSQL's "t" and "f" for booleans.
util::Result<std::int64_t> IntegerOf(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  if (text == "t") return 1;
  if (text == "f") return 0;
  return util::Fail(kConversionFailed);
}

bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return text.size() == word.size() ||
         !(std::isalnum(static_cast<unsigned char>(text[word.size()])) || text[word.size()] == '_');
}

// The values as libpq takes them: text, or null for NULL.
class Parameters {
 public:
  explicit Parameters(const Values& values) : integers_(values.size()) {
    pointers_.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
        auto& digits = integers_[i];
        *std::to_chars(digits.data(), digits.data() + digits.size() - 1, *n).ptr = '\0';
        pointers_.push_back(digits.data());
      } else if (const auto* s = std::get_if<std::string>(&values[i])) {
        pointers_.push_back(s->c_str());
      } else {
        pointers_.push_back(nullptr);
      }
    }
  }

  int count() const { return static_cast<int>(pointers_.size()); }
  const char* const* values() const { return pointers_.data(); }

 private:
  std::vector<std::array<char, 24>> integers_;
  std::vector<const char*> pointers_;
};

}  // namespace

PostgresResult::PostgresResult(pg_result* result) : result_(result) {}

PostgresResult::~PostgresResult() {
  if (result_ != nullptr) PQclear(result_);
}

PostgresResult::PostgresResult(PostgresResult&& other) noexcept : result_(other.result_) {
  other.result_ = nullptr;
}

std::int64_t PostgresResult::Changed(bool had_values) const {
  const char* count = PQcmdTuples(result_);
  if (count == nullptr || *count == '\0') return had_values ? 0 : -1;
  auto changed = IntegerOf(count);
  return changed ? *changed : 0;
}

util::Result<void> PostgresResult::Rows(
    const std::vector<ColumnKind>& kinds,
    const std::function<util::Result<void>(Row&)>& on_row) const {
  int rows = PQntuples(result_);
  if (rows == 0) return {};
  if (PQnfields(result_) < static_cast<int>(kinds.size())) {
    return util::Fail("query answers fewer columns than it is read with");
  }
  Row row(kinds.size());
  for (int r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      int column = static_cast<int>(i);
      if (PQgetisnull(result_, r, column) != 0) {
        row[i] = Null{};
        continue;
      }
      std::string_view text(PQgetvalue(result_, r, column),
                            static_cast<std::size_t>(PQgetlength(result_, r, column)));
      if (ReadsAsInteger(kinds[i])) {
        auto integer = IntegerOf(text);
        if (!integer) return std::unexpected(integer.error());
        row[i] = *integer;
      } else if (auto* held = std::get_if<std::string>(&row[i])) {
        held->assign(text);  // keeps its buffer
      } else {
        row[i] = std::string(text);
      }
    }
    if (auto handled = on_row(row); !handled) return handled;
  }
  return {};
}

PostgresStatements::PostgresStatements(soci::session& connection,
                                       const std::atomic<std::uint64_t>& schema_changes,
                                       std::atomic<std::uint64_t>& round_trips)
    : connection_(connection),
      schema_changes_(schema_changes),
      schema_seen_(schema_changes.load(std::memory_order_acquire)),
      round_trips_(round_trips) {}

bool PostgresStatements::Cacheable(std::string_view sql) {
  std::size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  std::string_view text = sql.substr(start);
  bool data = false;
  for (std::string_view word : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
    data = data || StartsWithWord(text, word);
  }
  if (!data) return false;
  // Only one statement: nothing but blanks after a semicolon.
  std::size_t semicolon = sql.find(';');
  return semicolon == std::string_view::npos ||
         sql.find_first_not_of(" \t\r\n;", semicolon) == std::string_view::npos;
}

std::expected<PostgresResult, DriverFailure> PostgresStatements::Run(std::string_view sql,
                                                                     const Values& values) {
  Renew();
  PGconn* conn = PostgresConnection(connection_);
  for (bool retried = false;; retried = true) {
    bool kept = by_text_.contains(sql);
    auto statement = Prepared(sql);
    if (!statement) return std::unexpected(statement.error());
    Parameters parameters(values);
    round_trips_.fetch_add(1, std::memory_order_relaxed);
    PostgresResult result(PQexecPrepared(conn, (*statement)->name.c_str(), parameters.count(),
                                         parameters.values(), nullptr, nullptr, 0));
    if (Succeeded(result.result_)) return result;
    std::string_view state = SqlState(result.result_);
    if (kept && (state == kNoSuchStatement || state == kResultChanged)) {
      Drop(*statement, state != kNoSuchStatement);
      // Outside a transaction nothing was lost: prepare it again, once.
      if (!retried && PQtransactionStatus(conn) == PQTRANS_IDLE) continue;
    }
    return std::unexpected(FailureOf(result.result_, conn, kExecuteFailed));
  }
}

void PostgresStatements::Renew() {
  std::uint64_t changes = schema_changes_.load(std::memory_order_acquire);
  if (changes == schema_seen_) return;
  schema_seen_ = changes;
  if (statements_.empty()) return;
  // A failure here is the connection's, and the statement that follows
  // reports it.
  round_trips_.fetch_add(1, std::memory_order_relaxed);
  PQclear(PQexec(PostgresConnection(connection_), "DEALLOCATE ALL"));
  Forget();
}

void PostgresStatements::Forget() {
  by_text_.clear();
  statements_.clear();
}

auto PostgresStatements::Prepared(std::string_view sql)
    -> std::expected<Statements::iterator, DriverFailure> {
  if (auto found = by_text_.find(sql); found != by_text_.end()) {
    statements_.splice(statements_.begin(), statements_, found->second);
    return found->second;
  }
  PGconn* conn = PostgresConnection(connection_);
  int count = 0;
  std::string text = Numbered(sql, count);
  std::string name = "moku_" + std::to_string(++named_);
  round_trips_.fetch_add(1, std::memory_order_relaxed);
  PostgresResult prepared(PQprepare(conn, name.c_str(), text.c_str(), count, nullptr));
  if (!Succeeded(prepared.result_)) {
    return std::unexpected(FailureOf(prepared.result_, conn, kPrepareFailed));
  }
  statements_.push_front(Statement{.sql = std::string(sql), .name = std::move(name)});
  by_text_.emplace(statements_.front().sql, statements_.begin());
  if (statements_.size() > kCapacity) Drop(std::prev(statements_.end()), true);
  return statements_.begin();
}

void PostgresStatements::Drop(Statements::iterator statement, bool deallocate) {
  if (deallocate) {
    // A failure leaves one statement behind in the server session, which
    // goes with it; the next statement reports a lost connection.
    round_trips_.fetch_add(1, std::memory_order_relaxed);
    PQclear(PQexec(PostgresConnection(connection_), ("DEALLOCATE " + statement->name).c_str()));
  }
  by_text_.erase(statement->sql);
  statements_.erase(statement);
}

}  // namespace moku::db
