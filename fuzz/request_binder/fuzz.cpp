// The request binder: one table of keys read from a JSON body, a URL-encoded
// form or a query string (the first byte picks which).
#include <cstdint>
#include <string>

#include "api/bind.h"
#include "input.h"
#include "util/url.h"

namespace {

struct Record {
  std::string name;
  bool shared = false;
  std::int32_t limit = 0;
  std::int64_t offset = 0;
  std::uint16_t port = 0;
  std::int8_t small = 0;
  struct Inner {
    std::string note;
    std::uint64_t size = 0;
  } inner;
};

const moku::api::Binder<Record>& Binding() {
  using moku::api::Field;
  static const moku::api::Binder<Record> binder({
      Field("name", &Record::name, moku::api::kRequired),
      Field("shared", &Record::shared),
      Field("limit", &Record::limit, moku::api::kNotNegative),
      Field("offset", &Record::offset),
      Field("port", &Record::port, moku::api::kRequiredNotNegative),
      Field("small", &Record::small),
      Field("note", &Record::inner, &Record::Inner::note),
      Field("size", &Record::inner, &Record::Inner::size),
  });
  return binder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [variant, input] = moku::fuzz::Variant(moku::fuzz::Text(data, size), 3);
  switch (variant) {
    case 0:
      (void)Binding().FromJSON(input);
      break;
    case 1:  // a form body and a query string are both "a=1&b=2"
    case 2:
      (void)Binding().FromValues(moku::util::ParseQuery(input));
      break;
  }
  return 0;
}
