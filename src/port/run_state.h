// The run state of this start: the crash reason and the move from starting to running.
#pragma once

#include <string>

namespace port {

// Keeps the text (at most 599 characters, line breaks blanked) as the reason of a crash record.
void setFatalReason(const char* text);
// The reason kept by setFatalReason; empty when none.
std::string fatalReason();
// When the run state is still "starting", records "running" with phase "play".
void markRunning();

} // namespace port
