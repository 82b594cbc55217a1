// The system report's parsers and the whole report through a log callback.
#include "easel/log.h"
#include "easel/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace si = easel::system_info::detail;

TEST(SystemInfoTest, Parsers) {
  // With two processor entries the last model name wins, and its trailing spaces are dropped.
  EXPECT_EQ(si::cpu_model_from("processor : 0\nmodel name\t: First CPU\nprocessor : 1\nmodel name\t: Second CPU  \n"),
            "Second CPU");
  EXPECT_EQ(si::cpu_model_from("processor : 0\n"), "");
  // The result is in bytes and the shift rounds down to MiB: 16777215 kB is one kB short of 16
  // GiB, so 16383 comes out, not 16384.
  EXPECT_EQ(si::total_memory_from("MemTotal:       16777215 kB\nMemFree: 1 kB\n") >> 20, 16383u);
  EXPECT_EQ(si::total_memory_from("garbage"), 0u);
  EXPECT_EQ(si::os_name_from("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
}

namespace {
std::vector<std::string> g_lines;
// Other modules' messages are dropped, so they cannot shift the line positions checked below.
void capture(EaselLogLevel, const char* module, const char* message, uint32_t) {
  if (std::string(module) == "easel::system_info") g_lines.push_back(message);
}
} // namespace

TEST(SystemInfoTest, ReportLines) {
  easel::LogConfig saved = easel::log_config();
  easel::set_log_config({capture, 0});
  easel::system_info::log_system_info();
  // The saved config goes back before the first ASSERT, which would otherwise leave the test early
  // with capture still installed.
  easel::set_log_config(saved);
  ASSERT_GE(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].rfind("CPU model: ", 0), 0u);
  EXPECT_NE(g_lines[0], "CPU model: ");
  EXPECT_EQ(g_lines[1].rfind("Memory: ", 0), 0u);
  EXPECT_EQ(g_lines[2], "Architecture: x86_64");
  EXPECT_EQ(g_lines[3].rfind("OS: ", 0), 0u);
}
