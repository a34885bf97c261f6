// The top of the ZorvikVornRDS program: command line, service actions, single instance, log,
// settings file, and the run loop that starts the server thread and waits until something
// asks the program to stop.
//
// Starting the server
// -------------------
// The program body starts the server through one function, defined by the board server
// (RDS_Server.cpp):
//
//     CThread* CreateServerThread(const SServerStartInfo& info);
//
// It returns a new, not yet started thread (owned by the caller, deleted after Wait()), or null
// when no server can be made. The body then attaches g_StopCondition as the thread's
// end-notify condition (CThread::SetEndNotify), starts it at priority "Normal" and waits. The
// thread must end within a second of RequestStop, and may end by itself (a pipe stop request):
// the body notices at once through the end-notify condition and ends the program with 0.
//
// The server's pipe must be created as CServerPipe(kPipeName1, kPipeName2, kPipeName3) and
// answer the client request with sub-code kPipeStopRequest by ending its thread:
// SendServerStopRequest (used by "--kill") sends exactly that.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "zklib/Condition.h"
#include "zklib/Thread.h"

// Settings: ordered by plain byte comparison of the keys, keys case-sensitive.
using CSettingsMap = std::map<std::string, std::string>;

// What the server thread is made with.
struct SServerStartInfo {
  CSettingsMap settings;  // "ALLUSERCFG", "RUN", "CFG", "PRODUCTS", "SERIAL_PORT", ...
  std::string loadFile;   // "--load": XML configuration every board loads at start; "" none
  int debugPort = 0;      // "--debugport": 1..65535, 0 none, kDebugPortAny
};

// A debug port the system picks, read back with CRDS_Server::GetDebugPort; never from the
// command line, which takes 1..65535.
inline constexpr int kDebugPortAny = 65536;

CThread* CreateServerThread(const SServerStartInfo& info);

// The local pipe of the running server.
inline constexpr const char* kPipeName1 = "zorvik";
inline constexpr const char* kPipeName2 = "zorvikvornrds";
inline constexpr const char* kPipeName3 = "socket";
inline constexpr uint8_t kPipeStopRequest = 20;

// Process-wide stop state. Every stop source sets g_StopRequested and broadcasts
// g_StopCondition (under its mutex); the body sets g_Stopped under the mutex of
// g_StoppedCondition and broadcasts it once the server thread has been joined.
extern std::atomic<bool> g_StopRequested;
extern std::atomic<bool> g_Stopped;
extern CCondition g_StopCondition;
extern CCondition g_StoppedCondition;

// Program version.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 3;
inline constexpr int kVersionBuild = 7;

// Limit on the thread priorities (0 "Lowest" .. 5 "Realtime") for this run: the environment
// variable ZORVIK_PRIORITY_LIMIT caps the program's own limit of 5, so tests and shared
// machines can keep the program from real-time scheduling. A capped run leaves the process
// priority alone.
inline constexpr const char* kPriorityLimitEnv = "ZORVIK_PRIORITY_LIMIT";

// What main does: registers the version text, runs the body and flushes the log. The service
// object runs it again with the stored command line.
int ProgramMain(int argc, char** argv);
// The whole run; the result is the process exit code.
int ProgramBody(int argc, char** argv);

// Stop sources. RequestProgramStop sets the flag and broadcasts; WaitProgramStopped waits up
// to timeoutMs for the body to finish its stop (true when it has).
void RequestProgramStop();
bool WaitProgramStopped(uint32_t timeoutMs);
bool OnConsoleCtrl(uint32_t ctrlType);
void OnAutoKill();

// Asks a running server to stop through its pipe. True when the request was delivered.
bool SendServerStopRequest();

// Texts.
void PrintUsageText(const char* programName);
void PrintConformance();
// Both texts; returns 1.
int PrintUsage(const char* programName);
std::string GetVersionText();

// Settings file handling.
// One line of the settings file (without its line end, or a 511-byte piece of a longer one):
// "KEY = value", with %%NAME%% replaced by the current value of NAME. Lines without "=" are
// skipped.
void ParseSettingsLine(const std::string& line, CSettingsMap& settings);
// Every line of an open file.
void ReadSettingsFile(FILE* file, CSettingsMap& settings);
// The first settings file that opens: the "--config" path, then "zorvikvornrds.conf" in the
// current folder, then in "<common app data>/zorvik". Empty when none opens.
std::string FindSettingsFile(const char* configPath);
// "RUN" (current folder), "CFG" ("RUN"/cfg) and "PRODUCTS" ("RUN"/Products) where absent or
// empty, then creates the three folders.
void ApplyFolderDefaults(CSettingsMap& settings);
// The whole settings step: "ALLUSERCFG" (created), the file, the folder defaults.
CSettingsMap LoadSettings(const char* configPath);
