// A limit on the size of the files this process writes.
#include "file_size_limit.h"

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace tktest {

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of ending the process
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    savedCur_ = r.rlim_cur;
    savedMax_ = r.rlim_max;
    r.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    rlimit r{static_cast<rlim_t>(savedCur_), static_cast<rlim_t>(savedMax_)};
    setrlimit(RLIMIT_FSIZE, &r);
}

} // namespace tktest
