// The start-up system report, from /proc, os-release, uname and the DRM devices in sysfs.
#include "easel/system_info.h"

#include "easel/log.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace easel::system_info {
namespace {

// Collects facts about the machine from kernel and system text files and writes them to the log.
// log_system_info drives the report, asking cpu_model, total_memory and os_version for values and
// then letting log_gpus write its own lines. The files are read by small helpers that return an
// empty string on failure, and the parsers in detail work on text alone, so they can run without
// the real files. Missing information ends as "Unknown", zero or an empty field, so the rest of
// the report still appears.
constexpr LogModule Log{"easel::system_info"};

// Streams to the end of the file instead of asking for its size, because files under /proc report
// a size of 0. A file that cannot be opened and an empty one look the same to callers.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // Text of only whitespace leaves b at npos, and substr would throw on it, so that case is
  // answered first.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return trim(line);
}

} // namespace

namespace detail {

std::string cpu_model_from(const std::string& cpuinfo) {
  std::string result;
  std::istringstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      // The value starts after the colon, and trim removes the padding around it. Later processors
      // overwrite earlier ones.
      if (colon != std::string::npos) result = trim(line.substr(colon + 1));
    }
  }
  return result;
}

uint64_t total_memory_from(const std::string& meminfo) {
  std::istringstream in(meminfo);
  std::string key;
  uint64_t value = 0;
  std::string unit;
  // Tokens are taken in threes and the loop ends at the first triple that does not fit. MemTotal
  // is the first line of /proc/meminfo, so it is met before the lines that carry no unit.
  // "MemTotal: 16384 kB" gives 16777216.
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") return unit == "kB" ? value * 1024 : value;
  }
  return 0;
}

std::string os_name_from(const std::string& os_release) {
  std::istringstream in(os_release);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      // Quotes are removed only as a matching pair; the length test keeps a single quote character
      // from counting as both ends.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return {};
}

} // namespace detail

std::string cpu_model() {
  std::string text = read_all("/proc/cpuinfo");
  if (text.empty()) {
    Log.report(EASEL_LOG_ERROR, "Failed to read /proc/cpuinfo");
    return "Unknown";
  }
  std::string model = detail::cpu_model_from(text);
  return model.empty() ? "Unknown" : model;
}

uint64_t total_memory() { return detail::total_memory_from(read_all("/proc/meminfo")); }

std::string os_version() {
  struct utsname u {};
  if (uname(&u) != 0) {
    Log.report(EASEL_LOG_ERROR, "uname failed");
    return "Unknown";
  }
  std::string name = detail::os_name_from(read_all("/etc/os-release"));
  // The kernel's system name stands in when os-release is missing or has no PRETTY_NAME.
  if (name.empty()) name = u.sysname;
  return name + " (" + u.sysname + " " + u.release + ")";
}

void log_gpus() {
  std::error_code ec;
  // With the error code, a missing /sys/class/drm gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the cards themselves, not their connectors ("card0-HDMI-A-1").
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
    const std::filesystem::path dev = entry.path() / "device";
    std::string driver;
    std::istringstream uevent(read_all((dev / "uevent").string()));
    for (std::string line; std::getline(uevent, line);) {
      if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
    }
    // Without a DRIVER line the card's directory name is shown instead. Vendor and device come out
    // empty if their files cannot be read.
    Log.report(EASEL_LOG_INFO, "Detected GPU: {} (vendor {}, device {})", driver.empty() ? name : driver,
               read_line(dev / "vendor"), read_line(dev / "device"));
  }
}

void log_system_info() {
  Log.report(EASEL_LOG_INFO, "CPU model: {}", cpu_model());
  Log.report(EASEL_LOG_INFO, "Memory: {} MiB", total_memory() >> 20);
  Log.report(EASEL_LOG_INFO, "Architecture: x86_64");
  Log.report(EASEL_LOG_INFO, "OS: {}", os_version());
  log_gpus();
}

} // namespace easel::system_info
