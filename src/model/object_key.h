// Object-key templates: the variables a storage's file path template may use
// and the rendering of a file's object key. Pure functions of the matter,
// the clock and the random source; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model/matter.h"
#include "util/json.h"

namespace moku::model {

struct MatterEnv {
  std::string name;  // as written in a template, "$" included
  std::string intro;
  std::string example;
  std::function<std::string(const Matter&, const util::Clock&)> builder;

  util::Json ToJSON() const { return {{"name", name}, {"intro", intro}, {"example", example}}; }
};

inline constexpr const char* kDefaultFileTemplate = "$NOW_DATE/$RAND_16KEY.$RAW_EXT";

// The variables in their fixed order.
const std::vector<MatterEnv>& MatterEnvs();

// Renders the template for the matter (one pass, each variable computed once)
// and joins it under the root path. Each value is cleaned on its own, so a
// value never climbs out of its variable's place, and nothing in the
// rendered text climbs above the root path.
std::string RenderObjectKey(const Matter& matter, const std::string& root_path,
                            const std::string& file_template, const util::Clock& clock);

// Length of the random element a key gets when its template has no unique part.
inline constexpr std::size_t kUniquePartLength = 16;

// The rendered key, which must belong to this file alone: when no random
// value of the template ("$UUID", "$RAND_8KEY", "$RAND_16KEY") is left in
// it, a random element of kUniquePartLength characters is put just above its
// last element (under the root path), so that "$RAW_PATH/$RAW_NAME.$RAW_EXT"
// cannot give two files, of one owner or of two, the same object.
std::string UniqueObjectKey(const Matter& matter, const std::string& root_path,
                            const std::string& file_template, const util::Clock& clock);

}  // namespace moku::model
