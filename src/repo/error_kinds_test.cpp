/*
 * Drives the repositories into their refusals and compares each rendered failure, message and
 * bracketed kind together, with one expected string. The four repositories share a factory, so
 * what one of them stores the fixture's others could read. The setup must run before the table of
 * cases, because several refusals depend on the rows it leaves: a trashed folder, a file trashed
 * out of it, a live file and a live storage.
 */
#include <gtest/gtest.h>

#include "repo/matter_repo.h"
#include "repo/recycle_bin_repo.h"
#include "repo/storage_repo.h"
#include "repo/testing.h"
#include "repo/user_repo.h"

namespace moku::repo {
namespace {

using db::testing::Failure;
using model::Matter;

constexpr std::int64_t kMissing = 424242;
constexpr const char* kNotFound = "record not found [not found]";

class RepoErrorKinds : public testing::RepoTest {
 protected:
  Matter Stored(const std::string& parent, const std::string& name, bool dir = false) {
    Matter m = model::NewMatter(1, 1, name);
    m.parent = parent;
    // Create accepts only a folder as a base, so "docs" needs a type above zero before "docs/" can
    // be a parent.
    m.dir_type = dir ? 2 : 0;
    auto created = matters_.Create(m);
    EXPECT_TRUE(created) << testing::ErrorOf(created);
    return m;
  }

  db::QueryFactory factory_;
  MatterDBQuery matters_{factory_};
  RecycleBinDBQuery bins_{factory_};
  StorageDBQuery storages_{factory_};
  UserDBQuery quotas_{factory_};
};

// Callers branch on the kind, never on the text.
TEST_P(RepoErrorKinds, EachRefusalCarriesItsKind) {
  Matter docs = Stored("", "docs", true);
  Matter inside = Stored("docs/", "a.txt");
  // The file goes first, under a deletion of its own. Deleting the folder first would trash the
  // file along with it, and this call would then find no live row.
  ASSERT_TRUE(matters_.Delete(inside.id));
  ASSERT_TRUE(matters_.Delete(docs.id));  // so `inside` has no folder to return to
  Matter top = Stored("", "b.txt");
  Matter orphan = model::NewMatter(1, 1, "c.txt");
  orphan.parent = "nowhere/";
  model::Storage storage{.name = "s"};
  ASSERT_TRUE(storages_.Create(storage));
  model::Storage same_name{.name = "s"};

  // The calls run in the order listed while the array is built, before anything is compared.
  // Copying `top` to "" collides with `top` itself, which already lies in the root.
  const std::pair<std::string, std::string> cases[] = {
      {Failure(matters_.Find(kMissing)), kNotFound},
      {Failure(matters_.FindByAlias("nosuchalias")), kNotFound},
      {Failure(matters_.FindWith({.id = kMissing, .deleted = true})), kNotFound},
      {Failure(matters_.Update(kMissing, top)), kNotFound},
      {Failure(matters_.CountVisit(kMissing)), kNotFound},
      {Failure(matters_.CountVisit(docs.id)), kNotFound},  // trashed
      {Failure(matters_.ConfirmUpload(kMissing, now_)), kNotFound},
      {Failure(matters_.Delete(kMissing)), kNotFound},
      {Failure(matters_.Recovery(kMissing)), kNotFound},
      {Failure(matters_.GetObjects(kMissing)), kNotFound},
      {Failure(matters_.Create(orphan)), "base dir not exist [not found]"},
      {Failure(matters_.Copy(top.id, "")), "dir already has the same name file [conflict]"},
      {Failure(matters_.Recovery(inside.id)), "recovery: file parent[docs/] not found [not found]"},
      {Failure(bins_.Find("nosuchalias")), kNotFound},
      {Failure(bins_.Delete("nosuchalias")), kNotFound},
      {Failure(bins_.Purge(model::RecycleBin{.id = kMissing}, {})), kNotFound},
      {Failure(storages_.Find(kMissing)), kNotFound},
      {Failure(storages_.Update(kMissing, storage)), "storage not found [not found]"},
      {Failure(storages_.Delete(kMissing)), "storage not exist [not found]"},
      {Failure(storages_.Create(same_name)), "storage already exist [conflict]"},
      {Failure(quotas_.GetUserStorage(kMissing)), kNotFound},
      {Failure(quotas_.UserStorageUsedDecr(Matter{.uid = kMissing})), kNotFound},
  };
  // Many cases expect the same text, so the zero-based index tells them apart: case 11 is the
  // refused copy.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RepoErrorKinds, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::repo
