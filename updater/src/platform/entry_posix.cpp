// The process entry point: collects the arguments as native strings, runs the
// launcher and ends the process with its exit code.
#include <vector>

#include "launcher/launcher.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    kbo::platform::set_process_signals();
    kbo::launcher::Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return static_cast<int>(kbo::launcher::main(args) & 0xFF);
}
