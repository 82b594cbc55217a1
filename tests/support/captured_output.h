// gtest's capture of standard output and error around code that writes through the streams' writer
// (port/stream_writer.h): what was queued before the capture goes out before it, and what the code
// queued is written before the capture is read.
#pragma once

#include "port/stream_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tktest {

inline void settleStreams() { port::finishStreamLines(std::chrono::seconds(20), false); }

inline void captureStdout() {
    settleStreams();
    ::testing::internal::CaptureStdout();
}

inline void captureStderr() {
    settleStreams();
    ::testing::internal::CaptureStderr();
}

inline std::string capturedStdout() {
    settleStreams();
    return ::testing::internal::GetCapturedStdout();
}

inline std::string capturedStderr() {
    settleStreams();
    return ::testing::internal::GetCapturedStderr();
}

} // namespace tktest
