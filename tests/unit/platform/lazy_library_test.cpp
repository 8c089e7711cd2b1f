// The loader behind the sound server's and the keyring's client libraries: all of a library's
// functions or none of them, looked up once.
#include "platform/lazy_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kestrovane {
namespace {

#define KV_TEST_FUNCTIONS(X) \
    X(strlen)                \
    X(getpid)

struct TestFunctions {
    KV_TEST_FUNCTIONS(KV_LIBRARY_FUNCTION)
};

std::atomic<int> lookups{0};

void resolveAll(TestFunctions& table, LibrarySymbols& symbols) {
    ++lookups;
    KV_TEST_FUNCTIONS(KV_LIBRARY_RESOLVE)
}

// The same table, and one function the library does not have.
void resolveOneTooMany(TestFunctions& table, LibrarySymbols& symbols) {
    KV_TEST_FUNCTIONS(KV_LIBRARY_RESOLVE)
    decltype(&::strlen) absent = nullptr;
    symbols.resolve(absent, "kestrovane_no_such_function");
}

TEST(LazyLibrary, AWholeTableOrNothing) {
    struct Case {
        const char* why;
        const char* soname;
        LazyLibrary<TestFunctions>::Resolver resolver;
        bool loads;
    };
    const Case cases[] = {
        {"every function found", "libc.so.6", resolveAll, true},
        {"no such library", "libkestrovane-absent.so.0", resolveAll, false},
        {"one function missing", "libc.so.6", resolveOneTooMany, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LazyLibrary<TestFunctions> library(c.soname, c.resolver);
        EXPECT_EQ(library.load(), c.loads);
        EXPECT_EQ(library.load(), c.loads) << "the outcome stays";
        if (c.loads) {
            ASSERT_NE(library.functions().strlen, nullptr);
            EXPECT_EQ(library.functions().strlen("kestrovane"), 10u);
            EXPECT_EQ(library.functions().getpid(), ::getpid());
        } else {
            // A half-found table is never handed out.
            EXPECT_EQ(library.functions().strlen, nullptr);
            EXPECT_EQ(library.functions().getpid, nullptr);
        }
    }
}

TEST(LazyLibrary, NothingIsLookedUpBeforeTheFirstLoadAndNothingAfterIt) {
    lookups = 0;
    LazyLibrary<TestFunctions> library("libc.so.6", resolveAll);
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(library.functions().strlen, nullptr);
    ASSERT_TRUE(library.load());
    ASSERT_TRUE(library.load());
    EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace kestrovane
