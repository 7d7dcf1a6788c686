/*
 * Carries out user lookups and writes as small pieces of work on a session obtained through the
 * query factory, with a transaction where several writes must stand or fall together. Helpers at
 * the top do the shared steps: find one row, reword a missing one, fetch profiles and quotas by
 * owner id, raise the token generation. That generation is raised by SQL arithmetic on the stored
 * value, not from a loaded record, so concurrent raises are not lost. Reads pass database failures
 * on, whereas the existence tests turn them into "found".
 */
#include "dao/user.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "dao/session.h"

namespace moku::dao {
namespace {

// Conditions for the table calls, one bound value each. They do not mention deletion, because
// table calls on users leave soft-deleted rows out themselves; the raw moku_user updates below
// must spell that out.
constexpr const char* kById = "id = ?";
constexpr const char* kByEmail = "email = ?";
constexpr const char* kByUsername = "username = ?";
constexpr const char* kByPhone = "phone = ?";
constexpr const char* kByTicket = "ticket = ?";
constexpr const char* kByUid = "uid = ?";
constexpr const char* kByTokenId = "token_id = ?";
// Binds: id. Ends every token issued to the live user so far.
constexpr const char* kAdvanceGeneration =
    "UPDATE moku_user SET token_generation = token_generation + 1 WHERE id = ? AND deleted IS NULL";
// Binds: id, the generation a reset token was issued under.
constexpr const char* kAdvanceGenerationFrom =
    "UPDATE moku_user SET token_generation = token_generation + 1 WHERE id = ? AND "
    "token_generation = ? AND deleted IS NULL";
// Binds: now in Unix seconds.
constexpr const char* kExpiredRevocations =
    "DELETE FROM moku_token_revocation WHERE expires_at < ?";
// Binds: id, the password value the caller read earlier. Makes the write conditional on that value
// still being stored.
constexpr const char* kByIdAndPassword = "id = ? AND password = ?";

// Keeps each IN list well below every engine's limit on bound values.
constexpr std::size_t kOwnersPerQuery = 500;

db::Table<model::User> Users() { return db::Table<model::User>(model::User::Describe()); }

// Tells a missing row from a query that failed. FindUser rewords only the former, and Check
// reports only the former as absent.
bool NotFound(const util::Error& error) { return error.Kind() == util::ErrorKind::kNotFound; }

// An id given as text. Text that is not a decimal integer names no user on
// any engine (PostgreSQL would refuse to compare it, MySQL would read "7x" as 7).
std::optional<std::int64_t> ParseId(const std::string& text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The second test catches trailing text: for "7x" parsing succeeds with 7 but stops at the "x",
  // short of the end. Empty text, a leading blank or plus sign, and numbers beyond 64 bits already
  // fail through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::string Nickname(const std::string& email) {
  std::size_t at = email.find('@');
  return at == std::string::npos ? email : email.substr(0, at);
}

// The live rows of R owned by each of `uids` (the first one per owner), one
// query per batch of owners rather than one per owner.
template <class R>
util::Result<std::map<std::int64_t, R>> ByOwner(db::Session& session,
                                                const std::vector<std::int64_t>& uids) {
  db::Table<R> table(R::Describe());
  std::map<std::int64_t, R> owned;
  // With 1200 owners the batches are 0 to 500, 500 to 1000 and 1000 to 1200; std::min keeps the
  // last one inside the list.
  for (std::size_t start = 0; start < uids.size(); start += kOwnersPerQuery) {
    std::size_t end = std::min(uids.size(), start + kOwnersPerQuery);
    Query in;
    in.WithIn("uid", db::Values(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                uids.begin() + static_cast<std::ptrdiff_t>(end)));
    auto rows = table.Find(session, {in.SQL(), in.Params()});
    if (!rows) return std::unexpected(rows.error());
    // try_emplace leaves an existing entry alone, which is what keeps the first row when an owner
    // has several.
    for (R& row : *rows) owned.try_emplace(row.uid, std::move(row));
  }
  return owned;
}

// Fills the users in place, with one profile query and one quota query per batch of owners. A user
// without such a row keeps the member it came with. On failure the error is returned before any
// user has been changed.
util::Result<void> LoadProfilesAndQuotas(db::Session& session, std::vector<model::User>& users) {
  if (users.empty()) return {};
  std::vector<std::int64_t> uids;
  for (const auto& user : users) uids.push_back(user.id);
  auto profiles = ByOwner<model::UserProfile>(session, uids);
  if (!profiles) return std::unexpected(profiles.error());
  auto quotas = ByOwner<model::UserStorage>(session, uids);
  if (!quotas) return std::unexpected(quotas.error());
  for (auto& user : users) {
    // Copied rather than moved out of the map, so a list that holds the same user twice gets both
    // entries filled.
    if (auto it = profiles->find(user.id); it != profiles->end()) user.profile = it->second;
    if (auto it = quotas->find(user.id); it != quotas->end()) user.storage = it->second;
  }
  return {};
}

// Only the "not found" error gets the user-specific message; other errors go through unchanged, so
// callers can still tell a broken database from an unknown user.
util::Result<model::User> FindUser(db::Session& session, const db::Where& where) {
  auto user = Users().First(session, where);
  if (!user && NotFound(user.error())) return util::Fail(kUserNotExist, util::ErrorKind::kNotFound);
  return user;
}

util::Result<model::User> FindWithAccount(db::Session& session, std::int64_t id) {
  auto user = FindUser(session, {kById, {id}});
  if (!user) return user;
  // The loader works on lists, so the single user travels through a vector of one and is moved out
  // again at the end.
  std::vector<model::User> one{std::move(*user)};
  if (auto loaded = LoadProfilesAndQuotas(session, one); !loaded) {
    return std::unexpected(loaded.error());
  }
  return std::move(one.front());
}

// Three outcomes: a row gives that user and true, no row gives a zero-valued user and false, and a
// failed query gives a zero-valued user and true. Callers that need the user must therefore not
// rely on the flag alone.
UserExistence Check(db::Session& session, const db::Where& where) {
  auto user = Users().First(session, where);
  if (user) return {std::move(*user), true};
  return {model::User{}, !NotFound(user.error())};
}

db::Table<model::TokenRevocation> Revocations() {
  return db::Table<model::TokenRevocation>(model::TokenRevocation::Describe());
}

// Ends the user's earlier tokens; false when no live row matched.
util::Result<bool> AdvanceGeneration(db::Session& session, std::int64_t id,
                                     std::optional<std::int64_t> only_from) {
  // Comparing and raising happen in one statement. A separate read of the generation would let two
  // uses of one reset token both see the old number and both go on.
  auto advanced = only_from ? session.Exec(kAdvanceGenerationFrom, {id, *only_from})
                            : session.Exec(kAdvanceGeneration, {id});
  if (!advanced) return std::unexpected(advanced.error());
  // The increment changes each row it matches, so the count is above zero for a match even on an
  // engine that counts changed rows rather than matched ones.
  return *advanced > 0;
}

// The number of updated rows is dropped, so an id without a live user counts as success. A caller
// that must report a missing user has to look it up first, as Activate does.
util::Result<void> SetColumn(db::Session& session, std::int64_t id, const char* column,
                             db::Value value) {
  auto updated = Users().Update(session, {{column, std::move(value)}}, {kById, {id}});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace

util::Result<model::User> UserDao::Find(std::int64_t id) const {
  return db::WithSession(factory_, [&](db::Session& s) { return FindWithAccount(s, id); });
}

util::Result<model::User> UserDao::FindByUsername(const std::string& username) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return FindUser(s, {kByUsername, {username}});
  });
}

util::Result<model::User> UserDao::FindByUserId(const std::string& id) const {
  auto parsed = ParseId(id);
  // Answered before a session is opened, with the same error a well-formed but unknown id gets.
  if (!parsed) return util::Fail(kUserNotExist, util::ErrorKind::kNotFound);
  return db::WithSession(factory_, [&](db::Session& s) { return FindUser(s, {kById, {*parsed}}); });
}

util::Result<model::User> UserDao::FindByEmail(const std::string& email) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return FindUser(s, {kByEmail, {email}});
  });
}

util::Result<model::User> UserDao::FindByPhone(const std::string& phone) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return FindUser(s, {kByPhone, {phone}});
  });
}

util::Result<db::Page<model::User>> UserDao::FindAll(const Query& query) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<db::Page<model::User>> {
    db::Where where;
    if (!query.Params().empty()) where = {query.SQL(), query.Params()};
    auto page = Users().List(s, where, {.page = query.Paging()});
    if (!page) return page;
    // Runs after paging, so only owners on this page are looked up; a page without rows, as with
    // limit 0, needs no further queries.
    if (auto loaded = LoadProfilesAndQuotas(s, page->rows); !loaded) {
      return std::unexpected(loaded.error());
    }
    for (auto& user : page->rows) user.Format();
    return page;
  });
}

UserExistence UserDao::Exist(const char* condition, db::Value value) const {
  auto found = db::WithSession(factory_, [&](db::Session& s) -> util::Result<UserExistence> {
    return Check(s, {condition, {std::move(value)}});
  });
  // Check already turns a failed query into "found". This covers the case where no session could
  // be had and Check never ran, for instance with no database installed.
  return found ? std::move(*found) : UserExistence{model::User{}, true};
}

UserExistence UserDao::EmailExist(const std::string& email) const { return Exist(kByEmail, email); }

UserExistence UserDao::UsernameExist(const std::string& username) const {
  return Exist(kByUsername, username);
}

UserExistence UserDao::UserIdExist(const std::string& id) const {
  auto parsed = ParseId(id);
  // Not a failed lookup but a certain answer: such text cannot be the id of a row, so the result
  // is "does not exist".
  if (!parsed) return {};
  return Exist(kById, *parsed);
}

UserExistence UserDao::PhoneExist(const std::string& phone) const { return Exist(kByPhone, phone); }

UserExistence UserDao::TicketExist(const std::string& ticket) const {
  return Exist(kByTicket, ticket);
}

// The lock identity is built from the address, so creators of the same address take turns and the
// second one's check sees the first one's row. The check must stay inside the transaction for that
// to hold.
util::Result<model::User> UserDao::Create(model::User user, std::uint64_t quota_max) const {
  return internal::CreateTransaction(
      factory_, "moku_user.email:" + user.email, [&](db::Session& s) -> util::Result<model::User> {
        // A lookup that fails counts as existing too, so it ends here with the conflict error and
        // nothing is inserted.
        if (Check(s, {kByEmail, {user.email}}).exists) {
          return util::Fail(kEmailExist, util::ErrorKind::kConflict);
        }
        // From here on `user` is moved from; read the address from `created`.
        model::User created = std::move(user);
        // The caller's own profile and quota are replaced whole, including a used amount it may
        // have filled in.
        created.profile = model::UserProfile{.nickname = Nickname(created.email)};
        created.storage =
            model::UserStorage{.max = quota_max != 0 ? quota_max : model::UserStorage::kDefaultMax};
        if (auto inserted = Users().Insert(s, created); !inserted) {
          return std::unexpected(inserted.error());
        }
        // The user row has to go in first, because its insert supplies the id that both other rows
        // carry as their owner. An error from either later insert rolls the user row back as well.
        created.profile.uid = created.id;
        created.storage.uid = created.id;
        db::Table<model::UserProfile> profiles(model::UserProfile::Describe());
        if (auto inserted = profiles.Insert(s, created.profile); !inserted) {
          return std::unexpected(inserted.error());
        }
        db::Table<model::UserStorage> quotas(model::UserStorage::Describe());
        if (auto inserted = quotas.Insert(s, created.storage); !inserted) {
          return std::unexpected(inserted.error());
        }
        return created;
      });
}

util::Result<void> UserDao::Activate(std::int64_t id) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    // The update alone would report success for an unknown id, so this lookup is what produces
    // "user not exist".
    if (auto user = FindUser(s, {kById, {id}}); !user) return std::unexpected(user.error());
    return SetColumn(s, id, "status", std::int64_t{1});
  });
}

util::Result<bool> UserDao::SetPassword(std::int64_t id, const std::string& hash,
                                        std::optional<std::int64_t> only_at_generation) const {
  return db::InTransaction(factory_, [&](db::Session& s) -> util::Result<bool> {
    auto advanced = AdvanceGeneration(s, id, only_at_generation);
    // Hands on both a failure and a plain false, in either case before the password is touched.
    // With two resets issued under generation 1, the first raises it to 2; the second then matches
    // no row and stops here.
    if (!advanced || !*advanced) return advanced;
    auto updated = Users().Update(s, {{"password", hash}}, {kById, {id}});
    if (!updated) return std::unexpected(updated.error());
    return true;
  });
}

util::Result<void> UserDao::RehashPassword(std::int64_t id, const std::string& legacy_digest,
                                           const std::string& hash) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    // If the password was changed after the digest was read, the condition matches nothing and the
    // newer password stays; the call still succeeds. The generation is not raised, since the
    // user's actual password is the same and open sessions should go on.
    auto updated = Users().Update(s, {{"password", hash}}, {kByIdAndPassword, {id, legacy_digest}});
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

util::Result<void> UserDao::Update(model::User& user) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    // Writes back columns the caller never touched, so changes made by others since the record was
    // loaded are overwritten. The token generation is the exception: an older record does not
    // lower it.
    auto saved = Users().Save(s, user);
    if (!saved) return std::unexpected(saved.error());
    return {};
  });
}

util::Result<void> UserDao::UpdateStatus(std::int64_t id, std::uint8_t status) const {
  return db::InTransaction(factory_, [&](db::Session& s) -> util::Result<void> {
    // Only a failure stops here. A false result means no live user, and the update below then
    // matches nothing either. Sharing a transaction keeps the status from changing while old
    // tokens stay valid.
    if (auto advanced = AdvanceGeneration(s, id, std::nullopt); !advanced) {
      return std::unexpected(advanced.error());
    }
    return SetColumn(s, id, "status", std::int64_t{status});
  });
}

util::Result<void> UserDao::UpdatePublic(std::int64_t id, std::int8_t is_public) const {
  return db::WithSession(factory_, [&](db::Session& s) {
    return SetColumn(s, id, "is_public", std::int64_t{is_public});
  });
}

util::Result<void> UserDao::UpdateProfile(std::int64_t uid,
                                          const model::UserProfile& profile) const {
  const auto& schema = model::UserProfile::Describe();
  std::vector<db::Assignment> assignments;
  for (const auto* field : schema.Columns()) {
    // The row's owner and its bookkeeping columns are not the caller's to set.
    if (field->column->role != db::ColumnRole::kPlain || field->column->name == "uid") continue;
    // An empty field means "leave as it is", so this method cannot clear a text that was stored
    // before.
    if (!field->is_zero(profile))
      assignments.push_back({field->column->name, field->to_db(profile)});
  }
  // With nothing to write, the call succeeds without opening a session.
  if (assignments.empty()) return {};
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    auto updated = db::Table<model::UserProfile>(schema).Update(s, assignments, {kByUid, {uid}});
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

util::Result<void> UserDao::UpdateStorage(std::int64_t uid, std::uint64_t max) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    db::Table<model::UserStorage> quotas(model::UserStorage::Describe());
    // Zero is stored as zero here; only Create reads it as a request for the default quota.
    auto updated = quotas.Update(s, {{"max", static_cast<std::int64_t>(max)}}, {kByUid, {uid}});
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

util::Result<void> UserDao::Delete(const model::User& user) const {
  return db::InTransaction(factory_, [&](db::Session& s) -> util::Result<void> {
    // While the row is live: the advance sees live rows only.
    if (auto advanced = AdvanceGeneration(s, user.id, std::nullopt); !advanced) {
      return std::unexpected(advanced.error());
    }
    // Of the record passed in, only the id matters. The row stays in the table but lookups skip
    // it, which frees its address for a new account.
    auto deleted = Users().SoftDelete(s, {kById, {user.id}});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

util::Result<void> UserDao::RevokeToken(model::TokenRevocation revocation, std::int64_t now) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<void> {
    // The insert comes first and its failure is reported, since the sign-out depends on it. The
    // cleanup compares strictly, so a token expiring exactly at `now` keeps its record.
    if (auto inserted = Revocations().Insert(s, revocation); !inserted) {
      return std::unexpected(inserted.error());
    }
    // The ids of expired tokens need no keeping: the tokens fail on their
    // own. A failure here leaves them for the next sign-out.
    (void)s.Exec(kExpiredRevocations, {now});
    return {};
  });
}

util::Result<bool> UserDao::TokenRevoked(const std::string& token_id) const {
  return db::WithSession(factory_, [&](db::Session& s) -> util::Result<bool> {
    auto count = Revocations().Count(s, {kByTokenId, {token_id}});
    // Unlike the existence tests, a failed lookup stays an error here, and the caller decides what
    // to do with a token whose state is unknown.
    if (!count) return std::unexpected(count.error());
    return *count > 0;
  });
}

}  // namespace moku::dao
