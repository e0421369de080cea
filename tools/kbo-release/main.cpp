// kbo-release: the publisher's tool (see commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
    using namespace kbo;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    release_tool::ToolEnvironment env;
    if (auto now = platform::unix_time_seconds(); now.ok()) env.now = *now;
    env.stderr_is_terminal = platform::stderr_is_terminal();
    if (auto self = platform::executable_path(); self.ok()) env.tool_dir = self->parent_path();
    return release_tool::run_tool(args, std::cout, std::cerr, env);
}
