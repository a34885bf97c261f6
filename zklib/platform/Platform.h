// Operating-system services the rest of the code base needs, behind names of our own.
// Only files in this folder include OS headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zkplat {

// The one path separator of this platform; nothing outside this folder writes a literal one.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kPathSeparatorText = "\\";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparatorText = "/";
#endif

// Last error of the calling thread (errno here), and its text.
int LastError();
void SetLastError(int code);
std::string ErrorText(int code);
// The kinds of error the code above this layer acts on; each platform maps its own codes onto
// them, so nobody outside this folder compares a raw error number.
enum class ErrorClass { kOther, kAlreadyExists };
ErrorClass ClassOfError(int code);

// Clocks. MonotonicUs never goes back and is the base of every time-out; UnixTimeUs is wall
// time. Tests may replace either with their own source; passing an empty function restores
// the system clock.
uint64_t MonotonicUs();
int64_t UnixTimeUs();
void SetMonotonicClockOverride(std::function<uint64_t()> source);
void SetWallClockOverride(std::function<int64_t()> source);

// Id of the calling thread, as shown in log lines.
uint32_t CurrentThreadId();

// Process id of the calling process.
int CurrentProcessId();

// Reads an environment variable; fallback when unset or empty.
std::string GetEnv(const char* name, const std::string& fallback = std::string());
// Sets an environment variable of this process (and of the children it starts later).
bool SetEnv(const char* name, const std::string& value);

// Ignores SIGPIPE process-wide: a write into a closed socket or pipe must come back as an
// error, never end the process.
void IgnoreBrokenPipeSignal();

}  // namespace zkplat
