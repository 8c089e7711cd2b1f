/*
 * Formats diagnostic lines and writes them to standard output, with a priority prefix when the
 * environment points to the journal.
 */
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kestrovane {

std::string formatLine(std::string_view line, Priority priority, bool journal) {
    std::string out;
    out.reserve(line.size() + 4);
    if (journal) {
        out += '<';
        out += static_cast<char>('0' + static_cast<int>(priority));
        out += '>';
    }
    out += line;
    out += '\n';
    return out;
}

bool outputGoesToJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && *stream != '\0';
}

void say(std::string_view line, Priority priority) {
    // Decided once, at the first line; later changes to the environment have no effect.
    static const bool journal = outputGoesToJournal();
    static std::mutex mutex;
    const std::string text = formatLine(line, priority, journal);
    // Covers both write and flush, so lines from several threads come out whole.
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kestrovane
