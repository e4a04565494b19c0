#include <csignal>
#include <exception>
#include <iostream>

#include "cli/convert_tool.h"
#include "cli/run.h"
#include "engine/convert.h"

int main(int argc, char** argv) {
    using namespace tolvane::cli;
    // A reader that goes away (the JPEG or the report on a pipe) makes a
    // write fail, which the run reports; it never ends a batch half-way.
    std::signal(SIGPIPE, SIG_IGN);
    // The libraries' own logs stay quiet: every message of theirs that
    // matters comes back through the conversion and is printed here.
    ConvertSetUpLibraries();
    try {
        ParseResult parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
        if (!parsed.options) {
            return parsed.exitStatus;
        }
        return parsed.options->destination ? RunSingle(*parsed.options) : RunBatch(*parsed.options);
    } catch (const std::exception& e) {
        std::cerr << kProgramName << ": " << e.what() << '\n';
    } catch (...) {
        std::cerr << kProgramName << ": unexpected failure\n";
    }
    return 1;
}
