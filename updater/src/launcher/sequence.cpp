#include "launcher/sequence.h"

#include "common/text.h"
#include "files/safe_files.h"
#include "launcher/launcher.h"
#include "launcher/log.h"
#include "launcher/messages.h"
#include "launcher/report.h"
#include "process/child.h"

namespace kbo::launcher {

namespace {
// This build carries the launcher's entry and its lock, log and report; the roles'
// sequences that need the installation and the game are not part of it yet.
constexpr std::string_view k_sequence_unavailable = "Dieser Startablauf ist in diesem Build nicht enthalten.";

Error unavailable() { return Error::msg(std::string(k_sequence_unavailable)); }
}  // namespace

Result<uint32_t> run_starter(const fs::path& base_dir, const Args& args) {
    auto lock = acquire_instance_lock(base_dir / "launch.lock");
    if (!lock.ok()) {
        if (messages_allowed(args)) {
            show_message(ui_language() == Language::En ? std::string(k_box_lock_en)
                                                       : fill(k_box_lock_de, {lock.error().render()}));
        }
        return k_exit_lock_taken;
    }
    KBO_TRY(reset_log(base_dir));
    return unavailable();
}

Result<uint32_t> run_forward(const fs::path& root, const Args& args) {
    KBO_TRY_ASSIGN(Child child, start_hidden(root / "KeltoBrimleOskavane.exe", args, {}));
    return wait_child(child);
}

Result<uint32_t> run_prepare(const fs::path&, const std::string&, const fs::path&) { return unavailable(); }

Result<uint32_t> run_play(const fs::path&, const std::string&, const fs::path&, const Args&) { return unavailable(); }

}  // namespace kbo::launcher
