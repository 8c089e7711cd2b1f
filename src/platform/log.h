#pragma once

#include <string>
#include <string_view>

namespace kestrovane {

// How much a diagnostic line matters, as syslog numbers it.
enum class Priority { error = 3, warning = 4, info = 6 };

// Diagnostics are whole lines on standard output; a line is never torn by another thread. When
// standard output goes to the journal (systemd sets JOURNAL_STREAM for the user unit), each line
// starts with its syslog priority ("<3>", "<4>", "<6>") so the journal shows errors as errors;
// otherwise lines are plain.
void say(std::string_view line, Priority priority = Priority::info);

// The line as written, with the priority prefix when `journal` is true.
std::string formatLine(std::string_view line, Priority priority, bool journal);
// Whether the process was started with its output going to the journal.
bool outputGoesToJournal();

}  // namespace kestrovane
