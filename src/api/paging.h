// The page a listing's query asks for: "offset" (default 0) and "limit"
// (default 500), neither negative, read into a request record's `page`; and,
// where a listing takes one, the keyset cursor "after" (a listed row's id).
#pragma once

#include "api/bind.h"
#include "db/page.h"

namespace moku::api {

inline constexpr db::QueryPage kDefaultPage{.offset = 0, .limit = 500};

template <class R>
BindField<R> OffsetField() {
  return Field("offset", &R::page, &db::QueryPage::offset, kNotNegative);
}

template <class R>
BindField<R> LimitField() {
  return Field("limit", &R::page, &db::QueryPage::limit, kNotNegative);
}

// Into the record's `after`; absent, empty or 0: no cursor.
template <class R>
BindField<R> AfterField() {
  return Field("after", &R::after, kNotNegative);
}

// A query holding the page alone.
struct PageQuery {
  db::QueryPage page = kDefaultPage;
};

inline const Binder<PageQuery> kPageBinder({OffsetField<PageQuery>(), LimitField<PageQuery>()});

}  // namespace moku::api
