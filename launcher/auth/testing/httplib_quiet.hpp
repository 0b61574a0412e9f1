#pragma once
// cpp-httplib with TLS, its own warnings silenced (it is not our code to fix).
#pragma GCC system_header
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
