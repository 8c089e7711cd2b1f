/*
 * Makes a uniquely named directory for one test, aborting if it can't, and deletes it with its
 * contents at the end.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

namespace kestrovane::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrovane-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrovane::test
