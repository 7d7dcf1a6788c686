// Object-key templates: a storage's root path, file template and a file
// name, one per line, rendered with a fixed clock.
#include <cstdint>
#include <string>

#include "input.h"
#include "model/matter.h"
#include "model/object_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [root, rest] = moku::fuzz::SplitLine(moku::fuzz::Text(data, size));
  auto [file_template, name] = moku::fuzz::SplitLine(rest);
  moku::model::Matter matter;
  matter.id = 7;
  matter.uid = 42;
  matter.name = std::string(name);
  matter.parent = "photos/2024/";
  const moku::util::Clock clock = [] {
    return moku::util::Time(moku::util::Time::Point(std::chrono::seconds(1'700'000'000)));
  };
  (void)moku::model::RenderObjectKey(matter, std::string(root), std::string(file_template), clock);
  (void)moku::model::UniqueObjectKey(matter, std::string(root), std::string(file_template), clock);
  return 0;
}
