#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sys/fd.h"

namespace tidelark::testing {

// Which standard stream of a run is a terminal instead of a pipe.
enum class Terminal { none, input, output };

// One run of a program with its standard streams on pipes, or one of them on
// a pseudo-terminal of its own (which is then its controlling terminal).
struct ToolRun {
    pid_t pid = -1;
    Fd in;
    Fd out;
    Fd err;
    // The terminal's master side: what is written there is typed (Ctrl-D, \x04,
    // at the start of a line ends the input), and what the program writes to
    // the terminal is read there, newlines as they are and nothing echoed.
    Fd terminal;
    std::string outText;
    std::string errText;
    int status = -1; // as waitpid reports it, once the run ended

    // Runs the program at `binary` with the arguments. Standard input gets
    // `input` and is closed, or stays open when there is none.
    ToolRun(const std::string& binary, const std::vector<std::string>& args, std::optional<std::string> input);
    // As above, the stream `on` names a terminal; `input` is then typed into it.
    ToolRun(const std::string& binary, const std::vector<std::string>& args, Terminal on,
            std::optional<std::string> input = std::nullopt);
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Reads standard output until outText holds `lines` newlines or the time is up.
    const std::string& readLines(int lines, std::chrono::milliseconds timeout);
    // Waits for the end within the time, then collects what both streams still carry
    // and closes the pipes.
    bool ended(std::chrono::milliseconds timeout);
    bool exitedWith(int code) const;
    bool killedBy(int sig) const;
};

} // namespace tidelark::testing
