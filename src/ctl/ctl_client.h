#pragma once

#include <string>
#include <vector>

namespace kestrovane::ctl {

// `kestrovane ctl ARGS...`: sends one request to the helper of this user over its control socket
// and prints the answer. Returns the exit status (see Exit).
int runCtl(const std::vector<std::string>& args);

}  // namespace kestrovane::ctl
