#pragma once

#include <vector>

#include "server/http_page.h"

namespace kestrovane {

// The phone page's files, compiled in from web/dist at build time: "/" and the manifest under
// fixed names, the rest under names that carry their content hash.
std::vector<HttpPage::Asset> pageAssets();

}  // namespace kestrovane
