// Glob patterns of the access rules: a pattern on the first line, compiled,
// then matched against the rest of the input.
#include <cstdint>

#include "auth/glob.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern, text] = moku::fuzz::SplitLine(moku::fuzz::Text(data, size));
  if (auto glob = moku::auth::Glob::Compile(pattern)) (void)glob->Match(text);
  return 0;
}
