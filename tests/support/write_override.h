// Root writes into read-only files and folders through its CAP_DAC_OVERRIDE capability. Tests of
// read-only data drop it from the calling thread (and the threads it starts meanwhile) for the
// life of this object, so they check the same refusals as root (CI) as for an ordinary user.
#pragma once

namespace tktest {

class NoWriteOverride {
public:
    NoWriteOverride();
    ~NoWriteOverride();
    NoWriteOverride(const NoWriteOverride&) = delete;
    NoWriteOverride& operator=(const NoWriteOverride&) = delete;

private:
    bool dropped_ = false;
};

} // namespace tktest
