/*
 * Checks the condition builder without a database. Each case runs a chain of calls on a new Query
 * and compares the SQL text, the bound values and the join flags; a second test covers the paging
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dao/query.h"

namespace moku::dao {
namespace {

// One chain of calls with everything it should produce. join holds one flag per condition,
// including the first, whose flag leaves no trace in the SQL.
struct BuilderCase {
  const char* name;
  std::function<void(Query&)> build;
  std::string sql;
  db::Values params;
  std::vector<bool> join;
};

TEST(QueryBuilder, ConditionsJoinAsAddedWithBoundValues) {
  // The values are listed in placeholder order, so a value bound out of step with its condition
  // fails even when the SQL is right. Integers are expected as 64-bit.
  const BuilderCase cases[] = {
      {"empty", [](Query&) {}, "", {}, {}},
      {"single", [](Query& q) { q.WithEq("uid", 7); }, "uid=?", {std::int64_t{7}}, {false}},
      {"single after OR",
       [](Query& q) { q.OR().WithEq("uid", 7); },
       "uid=?",
       {std::int64_t{7}},
       {true}},
      {"comparisons",
       [](Query& q) {
         q.WithNe("a", 1).WithGt("b", 2).WithGte("c", 3).WithLt("d", 4).WithLte("e", "x");
       },
       "a!=? and b>? and c>=? and d<? and e<=?",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, "x"},
       {false, false, false, false, false}},
      {"like wraps the text",
       [](Query& q) { q.WithLike("email", "bo").OR().WithLike("id", 7); },
       "LOWER(email) like LOWER(?) or LOWER(id) like LOWER(?)",
       {"%bo%", "%7%"},
       {false, true}},
      {"like keeps wildcards of the text",
       [](Query& q) { q.WithLike("name", "a_%"); },
       "LOWER(name) like LOWER(?)",
       {"%a_%%"},
       {false}},
      {"the listing example",
       [](Query& q) { q.WithEq("uid", 7).WithLike("name", "ci").OR().WithLike("name", "cd"); },
       "uid=? and LOWER(name) like LOWER(?) or LOWER(name) like LOWER(?)",
       {std::int64_t{7}, "%ci%", "%cd%"},
       {false, false, true}},
      {"AND clears the flag",
       [](Query& q) { q.OR().WithEq("a", 1).WithEq("b", 2).AND().WithEq("c", 3); },
       "a=? or b=? and c=?",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       {true, true, false}},
      {"in and not in",
       [](Query& q) {
         // Three values and then one give four marks and four bound values, but just two join
         // flags.
         q.WithIn("uid", {1, 2, 3}).WithNin("name", {"x"});
       },
       "uid in (?,?,?) and name not in (?)",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, "x"},
       {false, false}},
      {"empty lists bind nothing",
       [](Query& q) { q.WithIn("uid", {}).OR().WithNin("uid", {}); },
       "1=0 or 1=1",
       {},
       {false, true}},
  };
  for (const auto& c : cases) {
    // A new Query per case, since mode, conditions and values would otherwise carry over.
    Query q;
    c.build(q);
    EXPECT_EQ(q.SQL(), c.sql) << c.name;
    EXPECT_EQ(q.Params(), c.params) << c.name;
    EXPECT_EQ(q.JoinStr(), c.join) << c.name;
  }
}

TEST(QueryBuilder, PagesCountFromOne) {
  Query fresh;
  EXPECT_EQ(fresh.Offset(), 0);
  // A limit of 0 asks for no rows, so a listing has to set one.
  EXPECT_EQ(fresh.Limit(), 0);
  // Each entry is page, size and expected offset: page 3 of 20 skips the 40 rows of two full
  // pages.
  const std::tuple<std::int64_t, std::int64_t, std::int64_t> pages[] = {
      {1, 500, 0}, {3, 20, 40}, {2, 1, 1}};
  for (auto [page, size, offset] : pages) {
    Query q;
    q.WithPage(page, size);
    EXPECT_EQ(q.Offset(), offset) << page << "/" << size;
    EXPECT_EQ(q.Limit(), size) << page << "/" << size;
  }
  Query q;
  // The negative limit, which stands for every row, must come back unchanged.
  q.SetOffset(5).SetLimit(-1);
  EXPECT_EQ(q.Offset(), 5);
  EXPECT_EQ(q.Limit(), -1);
}

}  // namespace
}  // namespace moku::dao
