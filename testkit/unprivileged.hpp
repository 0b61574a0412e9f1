#pragma once
// Permission failures cannot be produced for root, and CI runs as root: such a test runs its
// body in a forked child that dropped to uid/gid 65534 and reports back as text.

#include <functional>
#include <string>

namespace varn::testkit {

inline constexpr unsigned kUnprivilegedId = 65534;

// The child's report, "<could not drop privileges>" when it could not, or "<pipe failed>".
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace varn::testkit
