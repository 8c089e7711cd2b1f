#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrovane {
namespace {

TEST(Log, JournalLinesCarryTheirSyslogPriorityPlainLinesDoNot) {
    struct Case {
        Priority priority;
        bool journal;
        const char* expected;
    };
    const Case cases[] = {
        {Priority::error, true, "<3>listener: failed(Address already in use)\n"},
        {Priority::warning, true, "<4>listener: failed(Address already in use)\n"},
        {Priority::info, true, "<6>listener: failed(Address already in use)\n"},
        {Priority::error, false, "listener: failed(Address already in use)\n"},
        {Priority::info, false, "listener: failed(Address already in use)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatLine("listener: failed(Address already in use)", c.priority, c.journal), c.expected);
    }
    EXPECT_EQ(formatLine("", Priority::info, true), "<6>\n");
}

// Restores JOURNAL_STREAM as it was, whatever the test does to it.
class JournalStream {
public:
    JournalStream() {
        if (const char* v = std::getenv("JOURNAL_STREAM")) saved_ = v;
    }
    ~JournalStream() {
        if (saved_) {
            ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(Log, TheJournalIsRecognisedByTheVariableSystemdSets) {
    JournalStream keep;
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(outputGoesToJournal());
    ::setenv("JOURNAL_STREAM", "", 1);
    EXPECT_FALSE(outputGoesToJournal());
    ::setenv("JOURNAL_STREAM", "8:12345", 1);
    EXPECT_TRUE(outputGoesToJournal());
}

}  // namespace
}  // namespace kestrovane
