// Capabilities are per thread: capset changes only the calling thread's sets.
#include "write_override.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace tktest {

namespace {

bool readCaps(__user_cap_header_struct& header, __user_cap_data_struct (&data)[2]) {
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

constexpr unsigned kOverrideBit = 1u << CAP_DAC_OVERRIDE; // in the first word

} // namespace

NoWriteOverride::NoWriteOverride() {
    __user_cap_header_struct header;
    __user_cap_data_struct data[2];
    if (!readCaps(header, data) || !(data[0].effective & kOverrideBit)) return;
    data[0].effective &= ~kOverrideBit;
    if (syscall(SYS_capset, &header, data) != 0) std::abort(); // a test would then pass for the wrong reason
    dropped_ = true;
}

NoWriteOverride::~NoWriteOverride() {
    if (!dropped_) return;
    __user_cap_header_struct header;
    __user_cap_data_struct data[2];
    if (!readCaps(header, data)) return;
    data[0].effective |= kOverrideBit; // still in the permitted set
    syscall(SYS_capset, &header, data);
}

} // namespace tktest
