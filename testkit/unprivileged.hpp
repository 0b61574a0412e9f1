#pragma once
// Permission failures cannot be produced for root, and CI runs as root: such a test runs its
// body on a thread of its own that dropped to uid/gid 65534 and reports back as text.
//
// Only that thread changes its credentials: the raw setgroups/setresgid/setresuid system calls
// act on the calling thread alone (glibc's wrappers would change every thread of the process),
// and a thread the body starts inherits them. So the body must keep its work on its own thread
// or on threads it starts itself (a run time or a client made inside it): work handed to a
// thread that existed before (a run time of the fixture, a pool made earlier) would run as root.
// No fork: a forked copy of the threaded test process may hold locks nobody will release, and
// the sanitizers' runtimes refuse or deadlock there.

#include <functional>
#include <string>

namespace varn::testkit {

inline constexpr unsigned kUnprivilegedId = 65534;

// The body's report, or "<could not drop privileges>" when the thread could not drop them.
// Not root already: the body runs as this user, on its own thread too.
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace varn::testkit
