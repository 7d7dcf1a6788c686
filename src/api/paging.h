// The page a listing's query asks for: "offset" (default 0) and "limit"
// (default 500), neither negative, read into a request record's `page`.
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

// A query holding the page alone.
struct PageQuery {
  db::QueryPage page = kDefaultPage;
};

inline const Binder<PageQuery> kPageBinder({OffsetField<PageQuery>(), LimitField<PageQuery>()});

}  // namespace moku::api
