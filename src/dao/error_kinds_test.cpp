/*
 * Pins the text and the kind of the errors that the user, key, share and option DAOs return for
 * missing and duplicate rows. Each failed result is flattened to one string, the message followed
 * by its kind in brackets, and compared with a table, once per database engine.
 */
#include "dao/option.h"
#include "dao/share.h"
#include "dao/testing.h"
#include "dao/user.h"
#include "dao/user_key.h"

namespace moku::dao {
namespace {

using db::testing::Failure;

// An id that no row has: the test creates one user, one key and no share.
constexpr std::int64_t kMissing = 424242;
constexpr const char* kUserNotFound = "user not exist [not found]";
constexpr const char* kKeyNotFound = "userKey not exist [not found]";
constexpr const char* kRecordNotFound = "record not found [not found]";

class DaoErrorKinds : public testing::DaoTest {
 protected:
  UserDao users_;
  UserKeyDao keys_;
  ShareDao shares_;
  OptionDao options_;
};

// Callers branch on the kind, never on the text.
TEST_P(DaoErrorKinds, EachRefusalCarriesItsKind) {
  // Both rows must exist before the table is built, since its two conflict cases create them a
  // second time.
  model::User bob;
  bob.email = "bob@example.com";
  bob.username = "bob";
  ASSERT_TRUE(users_.Create(bob, 0));
  ASSERT_TRUE(keys_.Create(model::NewUserKey(7, "ci")));
  model::Share share;

  // The calls run in order while the array is initialised. "7x" is no number, yet is expected to
  // read as a missing user rather than as a parse error. Creating bob again repeats email and
  // username alike, and the email is what gets reported.
  const std::pair<std::string, std::string> cases[] = {
      {Failure(users_.Find(kMissing)), kUserNotFound},
      {Failure(users_.FindByUsername("nobody")), kUserNotFound},
      {Failure(users_.FindByUserId("7x")), kUserNotFound},
      {Failure(users_.FindByUserId(std::to_string(kMissing))), kUserNotFound},
      {Failure(users_.FindByEmail("nobody@example.com")), kUserNotFound},
      {Failure(users_.FindByPhone("13800000000")), kUserNotFound},
      {Failure(users_.Activate(kMissing)), kUserNotFound},
      {Failure(users_.Create(bob, 0)), "email already exist [conflict]"},
      {Failure(keys_.Find(7, "none")), kKeyNotFound},
      {Failure(keys_.FindByClientID("none")), kKeyNotFound},
      {Failure(keys_.Create(model::NewUserKey(7, "ci"))), "userKey already exist: ci [conflict]"},
      {Failure(shares_.Find(kMissing)), kRecordNotFound},
      {Failure(shares_.FindByAlias("none")), kRecordNotFound},
      {Failure(shares_.Update(kMissing, share)), "share not found [not found]"},
      {Failure(options_.Get("none")), kRecordNotFound},
  };
  // EXPECT lets the remaining cases run after a mismatch; the index tells which one failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DaoErrorKinds, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::dao
