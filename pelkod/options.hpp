#pragma once

// pelkod's command line.  Arguments are scanned left to right; an option
// without its value, an unknown argument and a value that does not parse
// leave the setting at its default.

namespace pelko
{

struct Options
{
    int verbosity = 1;
    int port = 6123;
    int preShift = 5;
    int postShift = 5;
    int timeout = 0; // replaces the idle limit when above 0
    bool jtagSoftwareMode = false;
    bool help = false; // -h: usage, exit 0
};

Options parseOptions(int argc, char** argv);
void printUsage(const char* program);

} // namespace pelko
