#pragma once
// Text rules for what the player types: Unicode White_Space (ICU's property, not a table of our
// own) trimmed from the ends or removed everywhere. Lengths are UTF-8 bytes throughout.

#include <string_view>

#include "base/secret.hpp"

namespace varn {

// The text without White_Space at either end (a view into `text`). Bytes that are not valid
// UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);
// A copy without any White_Space character, in a wiped buffer (it may be a code).
SecretString remove_white_space(std::string_view text);

}  // namespace varn
