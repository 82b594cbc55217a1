// Moving the player's whole data between the system folders and the portable folder beside the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace port {

// The system folder a file of the portable folder goes back to.
enum class MovedFileKind { Config, Data, Cache };
MovedFileKind classifyMovedFile(const std::string& name);

// Copies a file or folder tree; false at the first failure (links and unreadable entries fail too).
bool copyTree(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& errorText);
// System folders -> "portable". On failure the data is where it was; noteText names what stayed behind.
bool moveDataToPortable(std::string& errorText, std::string& noteText);
// "portable" -> system folders, the same way.
bool moveDataToSystem(std::string& errorText, std::string& noteText);

// Empty when a move in that direction may be requested now, else the reason.
std::string dataMoveStatus(bool toPortable);
// Writes the request and restarts; returns only with the reason when that could not be done.
std::string requestDataMove(bool toPortable);
// Carries out a move requested by the previous run; called once by the layout decision, which passes the two
// move fields of the record it is building.
void performPendingDataMove(std::string& moveMessage, bool& moveFailed);
// Waits at most limitMs for a process to end; true when it has ended (or there was none to wait for).
bool waitForProcessExit(uint32_t pid, int limitMs = 15000);
// The request file beside the program.
std::filesystem::path dataMoveRequestPath();

namespace testing {
enum class FileOp { Rename, Copy, CreateFolder, Remove };
// Called before each file operation of a move; a returned error fails that operation.
using FileOpFault = std::function<std::error_code(FileOp op, const std::filesystem::path& path)>;
void setFileOpFault(FileOpFault fault);
// How long a pending move waits for the requesting process (15 s by default).
void setProcessWaitLimit(int ms);
} // namespace testing

} // namespace port
