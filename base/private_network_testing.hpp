#pragma once
// For tests that need hosts with public-looking addresses: the whole test process moves into a
// private network namespace with no route out, where such addresses sit on loopback and
// /etc/hosts names what the test wants. Link the target `base_network_testing` to use it.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace base::testing {

// Moves the whole process into a new network namespace (and a mount namespace in which
// /etc/hosts holds `hosts_text`), brings up loopback and adds `addresses` (CIDR text) to it.
// Call it while the process has a single thread. Answers nullopt once inside, a text saying why
// when namespaces are not permitted here (nothing was changed then), and an error when the set-up
// failed half-way. Later calls answer the first call's outcome.
base::Result<std::optional<std::string>> enter_private_network(const std::string& hosts_text,
                                                               const std::vector<std::string>& addresses);

}  // namespace base::testing
