#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace RpiBoot {

// The absolute path of a program found in a PATH-style list of folders
// (an absolute name is taken as it is); empty when there is none.
std::string FindProgram(const std::string& name, const std::string& searchPath);

// Runs a program with this argument list (argv[0] an absolute path; no shell
// is involved) and waits for it. Returns true when it exited with status 0;
// otherwise false with a description in error. A program still running after
// the time-out is killed and counts as failed.
bool RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string& error);

}  // namespace RpiBoot
