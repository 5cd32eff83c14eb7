#pragma once
// Runs a program to completion with standard input from /dev/null and standard output
// captured; standard error is discarded. The program is found on PATH; no shell is involved.
#include <expected>
#include <string>
#include <vector>

namespace quenda {

struct CapturedRun {
    int exit_code = -1;  // -1 when the program was ended by a signal
    std::string output;  // raw bytes of standard output
};

std::expected<CapturedRun, std::string> run_program_captured(const std::string& program,
                                                             const std::vector<std::string>& args);

}  // namespace quenda
