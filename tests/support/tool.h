#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sys/fd.h"

namespace tidelark::testing {

// One run of a program with its standard streams on pipes.
struct ToolRun {
    pid_t pid = -1;
    Fd in;
    Fd out;
    Fd err;
    std::string outText;
    std::string errText;
    int status = -1; // as waitpid reports it, once the run ended

    // Runs the program at `binary` with the arguments. Standard input gets
    // `input` and is closed, or stays open when there is none.
    ToolRun(const std::string& binary, const std::vector<std::string>& args, std::optional<std::string> input);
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
