#pragma once
// The compiled-in policy text, apart from the policy's header so that a source defining it (a
// test program's own build identity) compiles without the JSON library.

#include <string_view>

namespace varn {

// The policy text compiled into this build (VARNOLET_POLICY_FILE).
std::string_view builtin_policy_text();

}  // namespace varn
