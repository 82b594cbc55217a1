// The start-up report of the machine: processor, memory, system and graphics adapters.
#pragma once

#include <cstdint>
#include <string>

namespace easel::system_info {

/// Writes the report to the log channel "easel::system_info".
void log_system_info();
/// The processor's model name, or "Unknown".
std::string cpu_model();
/// Installed physical memory in bytes.
uint64_t total_memory();
/// The operating system's description, or "Unknown".
std::string os_version();
/// One "Detected GPU: {}" line per display adapter.
void log_gpus();

namespace detail {
/// The model name in /proc/cpuinfo text (last "model name" line), or empty.
std::string cpu_model_from(const std::string& cpuinfo);
/// MemTotal of /proc/meminfo text in bytes, or 0.
uint64_t total_memory_from(const std::string& meminfo);
/// PRETTY_NAME of os-release text, or empty.
std::string os_name_from(const std::string& os_release);
} // namespace detail

} // namespace easel::system_info
