#pragma once

// trustprobe's tests of the eROT command set: a table of named routines,
// each taking the options and returning 0 (pass) or non-zero (fail).

#include "options.hpp"

#include <span>

namespace trustprobe
{

struct ProbeTest
{
    const char* name;
    int (*run)(const test_options&);
};

std::span<const ProbeTest> testTable();

// Runs one test by name (printing the PASS/failed line); the usage for an
// unknown name.  Returns the exit status.
int runNamedTest(const std::string& name, const test_options& options);

} // namespace trustprobe
