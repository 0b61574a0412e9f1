#pragma once
// cpp-httplib with TLS, its own warnings silenced (it is not our code to fix).
#pragma GCC system_header
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
