#pragma once

// What the service allows anything outside it: every program it starts and
// the outside merge script end within these limits, so that nothing outside
// the process can hold a reload, the set-file watcher or the uploads for
// good. README.md lists them under "When something outside the service hangs".

#include <chrono>
#include <cstddef>

namespace utils {

// Every program the service runs (set-file conversion, the gateway's
// version and settings tools, pgrep, the identifier source).
inline constexpr std::chrono::milliseconds kProgramDeadline{std::chrono::seconds(30)};

// The report upload client; its own --max-time is kUploadClientMaxTimeSeconds,
// so the service's limit only ends a client that ignores its own.
inline constexpr std::chrono::milliseconds kUploadDeadline{std::chrono::seconds(75)};
inline constexpr int kUploadClientMaxTimeSeconds = 60;

// Output kept per stream of a program; the rest is read and dropped so the
// program is never blocked on a full pipe.
inline constexpr std::size_t kProgramOutputCap = 64 * 1024;

// The outside merge script: run time and the interpreter's memory.
inline constexpr std::chrono::milliseconds kMergeDeadline{std::chrono::seconds(30)};
inline constexpr std::size_t kMergeMemoryCap = std::size_t{256} * 1024 * 1024;

// The JSON copy of a set file that the service reads whole: the converter
// writes it compact, so a copy beyond this comes from a set file no gateway
// writes, and reading it would hold that much memory under the reload.
inline constexpr std::size_t kSetFileJSONCap = std::size_t{64} * 1024 * 1024;

// A stop signal: the answers in progress have kStopGrace to finish, then
// every child is ended, so that a reload or an upload still waiting on one
// fails at once and a reload's answer is written. A stop that has not ended
// within kStopBound of its signal ends the program.
inline constexpr std::chrono::milliseconds kStopGrace{std::chrono::seconds(3)};
// After kStopGrace, the answers that ending the children brought (a reload's
// 500) have this much longer to be written; then the connections whose
// answers are still being written are closed. The server's stop grace is
// the two together, so the children always end before it.
inline constexpr std::chrono::milliseconds kStopAnswerGrace{std::chrono::seconds(2)};
inline constexpr std::chrono::milliseconds kStopBound{std::chrono::seconds(12)};

// The program and merge deadlines in force: the constants above, unless the
// program that runs the service chose others when it launched it
// (halvard::Deadlines). Safe from any thread.
std::chrono::milliseconds ProgramDeadline();
std::chrono::milliseconds MergeDeadline();
// Sets both for the whole process; zero puts the constant back. Called by
// the launch code before anything starts a program.
void SetDeadlines(std::chrono::milliseconds program, std::chrono::milliseconds merge);

}  // namespace utils
