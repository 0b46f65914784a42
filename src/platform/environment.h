// The process's environment and its console interrupts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenk::platform {

// The environment variable `name` (ASCII) as a path, read wide on Windows; nothing when it is not
// set. An empty value is returned as an empty path.
std::optional<std::filesystem::path> env_var(std::string_view name);

// The program's arguments after its name, in UTF-8 (Windows: read wide from the system, so
// names outside the code page survive; `argv` is then not used).
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes standard output and error write bytes as given: on Windows a line feed is not turned into
// a carriage return and line feed.
void binary_output();

// Console interrupts (POSIX: SIGINT, SIGTERM and SIGHUP; Windows: Ctrl-C, Ctrl-Break, closing the
// console, logoff and shutdown) are held back for wait_interrupt instead of ending the process.
// POSIX: blocks them in the calling thread, so call it before any other thread exists (each new
// thread inherits the mask); no thread ever sees an interrupted call. False with the reason in
// `why` when the system refuses.
bool block_interrupts(std::string& why);
// Undoes block_interrupts in the calling thread (the client, so Ctrl-C ends it at once).
void unblock_interrupts();
// Waits for the next interrupt held back; false when the wait itself failed.
bool wait_interrupt();
// Tells the system the orderly shutdown after an interrupt is over: on Windows a console that is
// being closed (or a logoff, a shutdown) is held open until then, within the system's grace.
void interrupts_done();

}  // namespace fenk::platform
