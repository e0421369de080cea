#pragma once
// The update the disk-fault scenarios disturb: an installation with release 1 active
// meets a served feed that offers release 2, with a changed program, changed game data
// written in several calls and data both releases share (copied from the active copy).

#include <optional>
#include <random>
#include <string>

#include "install/settings.h"
#include "install/state.h"
#include "testing/e2e_fixture.h"

namespace kbo::testing {

inline ReleaseBuilder release_of(const E2eInstallation& inst, uint64_t version) {
    ReleaseBuilder release = inst.game_release(version);
    // One changed program, changed game data in several writes, and data that both
    // releases share (copied from the active copy).
    release.file("brimle-server.exe", "#!/bin/sh\n# server of release " + std::to_string(version) + "\nexit 0\n");
    std::mt19937_64 bytes(version);
    std::string changed(300'000, '\0');
    for (char& c : changed) c = static_cast<char>(bytes());
    release.file("assets/data/changed.bin", changed);
    release.file("assets/data/shared.bin", std::string(40'000, 's'));
    return release;
}

// The states of state.json an update run and the start after it lead to. "Replaced": release
// 2 confirmed without release 1 as its fallback, which the start drops when release 1
// failed its check at the start of the run (a failed read of it).
enum class Stage { Old, HighestRaised, PendingRecorded, Confirmed, Replaced, Rejected };
constexpr const char* k_stage_names[] = {"old",       "highest raised", "pending recorded",
                                         "confirmed", "replaced",       "rejected"};

struct Scenario {
    E2eInstallation inst{FeedKind::Served};
    Installed v1;
    ReleaseId r2;
    TempDir scratch;  // for the test's own files, outside the installation

    Scenario() {
        const auto [id1, nonce1] = inst.install_copy(release_of(inst, 1));
        v1 = {id1, nonce1};
        r2 = inst.publish(release_of(inst, 2));
        inst.init(id1);
        inst.write_state(state_json(id1, installed_json(id1, nonce1)));
        inst.snapshot();
    }

    std::optional<Stage> stage_of(const State& s) const {
        if (s.highest == v1.id) {
            if (s.active == v1 && !s.previous && !s.pending && !s.rejected) return Stage::Old;
            return std::nullopt;
        }
        if (s.highest != r2) return std::nullopt;
        if (s.active == v1 && !s.previous) {
            if (s.rejected) return s.pending ? std::nullopt : std::optional(Stage::Rejected);
            if (!s.pending) return Stage::HighestRaised;
            if (s.pending->id == r2) return Stage::PendingRecorded;
            return std::nullopt;
        }
        if (!s.active || s.active->id != r2 || s.pending || s.rejected) return std::nullopt;
        if (s.previous == v1) return Stage::Confirmed;
        if (!s.previous) return Stage::Replaced;
        return std::nullopt;
    }
};

}  // namespace kbo::testing
