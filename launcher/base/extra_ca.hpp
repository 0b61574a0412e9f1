#pragma once
// The build's extra CA, apart from the HTTPS client's header so that a source defining it (a
// test program's own build identity) compiles without the client.

#include <string_view>

namespace varn {

// The PEM text compiled in from VARNOLET_EXTRA_CA_FILE; empty when the build names none.
std::string_view builtin_extra_ca_pem();

}  // namespace varn
