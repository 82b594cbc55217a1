// A limit on the size of the files this process writes, to stand for a full disk.
#pragma once

#include <cstdint>

namespace tktest {

// Makes writes of this process fail with EFBIG once a file would grow past `bytes` (the "disk is full"),
// and restores the limit when it goes away. Works for root too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    uint64_t savedCur_ = 0;
    uint64_t savedMax_ = 0;
};

} // namespace tktest
