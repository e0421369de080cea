// kbo-release: the publisher's tool (see commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/arguments.h"
#include "platform/bound_child.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
    using namespace kbo;
    auto args = platform::utf8_arguments(argc, argv);
    if (!args.ok()) {
        std::cerr << "kbo-release: " << args.error().render() << '\n';
        return release_tool::k_exit_usage;
    }
    // rclone and the like never outlive the tool, also when it is ended by a signal.
    platform::end_bound_children_on_signals();
    release_tool::ToolEnvironment env;
    if (auto now = platform::unix_time_seconds(); now.ok()) env.now = *now;
    env.stderr_is_terminal = platform::stderr_is_terminal();
    if (auto self = platform::executable_path(); self.ok()) env.tool_dir = self->parent_path();
    return release_tool::run_tool(*args, std::cout, std::cerr, env);
}
