// prorescue-card's whole run, from its arguments to its exit code: the
// program's main calls it, and so do the tests that run it under a fault
// plan in a process of its own.
#pragma once

#include <string>
#include <vector>

constexpr int kExitAllComplete = 0;
constexpr int kExitNotAllComplete = 1;
constexpr int kExitUsage = 2;

// Standard streams claimed, test switches read: what main does first.
int runFrontDoor(const std::vector<std::string>& args);
