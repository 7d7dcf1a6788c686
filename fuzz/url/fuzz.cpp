// URL text: percent decoding (paths and query components), query parsing,
// and query escaping, whose output must decode back to its input.
#include <cstdint>
#include <cstdlib>

#include "input.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = moku::fuzz::Text(data, size);
  (void)moku::util::PercentDecode(text, false);
  (void)moku::util::PercentDecode(text, true);
  (void)moku::util::ParseQuery(text);
  auto decoded = moku::util::PercentDecode(moku::util::QueryEscape(text), true);
  if (!decoded || *decoded != text) std::abort();  // escaping lost or changed bytes
  return 0;
}
