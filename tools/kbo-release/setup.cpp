/*
 * Turns a request into an installation folder, or swaps the launcher of one that is already set
 * up. A full setup first settles everything it can without touching the target: the minimum
 * release, the text of install.json and whether the launcher can be read. It then checks or makes
 * the folder, rehearses the settings and state in a scratch folder inside it, and writes the same
 * bytes to their final places. The launcher's own open and load functions judge both the rehearsal
 * and the final result. The order matters, since a refusal must leave the folder as it was.
 */
#include "setup.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/text.h"
#include "feed.h"
#include "files/new_file.h"
#include "files/safe_files.h"
#include "manifest/package_path.h"
#include "platform/fs.h"
#include "platform/native.h"
#include "platform/private_file.h"

namespace kbo::release_tool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_scratch_prefix = ".tmp-";

// Copies `source` over `target` through a NewFile, with the run bit set.
Status copy_executable(const fs::path& source, const fs::path& target) {
    auto opened = open_checked(source);
    if (!opened.ok()) return std::move(opened).error().context(k_launcher_missing);
    platform::File in = std::move(opened).value();
    KBO_TRY_ASSIGN(NewFile out, NewFile::replacing(target, platform::FileMode::Executable));
    // The lambda gathers the failures of reading, writing and keeping in one place, so that all of
    // them get the same context. keep() is reached only after a read returned 0, the end of the
    // source; a copy that breaks off never gets there.
    auto copied = [&]() -> Status {
        std::vector<unsigned char> buffer(128 * 1024);
        for (;;) {
            KBO_TRY_ASSIGN(const size_t n, in.read(buffer));
            if (n == 0) break;
            KBO_TRY(out.write(std::span<const unsigned char>(buffer.data(), n)));
        }
        return out.keep();
    }();
    if (!copied.ok()) return std::move(copied).error().context(k_launcher_not_copied);
    return ok();
}

// A scratch folder inside the installation, removed with its content when it goes away.
class Scratch {
public:
    static Result<Scratch> create(const fs::path& parent) {
        KBO_TRY_ASSIGN(const std::string token, random_hex());
        const fs::path path = parent / (std::string(k_scratch_prefix) + token);
        KBO_TRY(platform::create_dir(path));
        return Scratch(path);
    }
    // The source's path is cleared because a moved-from path may still hold its old text, and its
    // destructor would then remove the folder the new owner is using.
    Scratch(Scratch&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        // An empty path marks a moved-from object that owns no folder. A failed removal is
        // ignored, as a destructor has no way to report it.
        if (!m_path.empty()) (void)platform::remove_tree(m_path);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit Scratch(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// Only Replace::Force lets an existing file pass. LauncherOnly is treated like Never here, so a
// folder with state.json but no install.json is still refused in that mode.
Status refuse_existing(const fs::path& path, Replace replace) {
    if (replace == Replace::Force) return ok();
    KBO_TRY_ASSIGN(const bool present, platform::exists(path));
    if (present) return Error::msg(k_installation_exists, {display_path(path)});
    return ok();
}

// A minimum given in the request is returned as it is, without reading a feed or parsing the key;
// the rehearsal judges it later. Otherwise the feed's release must verify under the requested key
// and channel, and a feed without a release is an error rather than a minimum of zero.
Result<ReleaseId> minimum_of(const InitRequest& request) {
    if (request.minimum) return *request.minimum;
    KBO_TRY_ASSIGN(const VerifyingKey key, VerifyingKey::from_hex(request.public_key));
    KBO_TRY_ASSIGN(auto release, read_feed_release(request.minimum_from_feed, key, request.channel));
    if (!release) return Error::msg(k_feed_has_no_release, {display_path(request.minimum_from_feed)});
    return release->id;
}

// Everything the launcher checks, on the exact bytes that will be installed, in a
// folder of its own: nothing of the real installation changes when it fails.
Result<std::string> rehearse(const fs::path& root, const std::string& settings_bytes, const State& state) {
    KBO_TRY_ASSIGN(const Scratch scratch, Scratch::create(root));
    KBO_TRY(write_atomic(scratch.path() / k_settings_file, settings_bytes));
    KBO_TRY_ASSIGN(const Installation installation, open_installation(scratch.path()));
    KBO_TRY(save_state(installation, state));
    // Reading the state back matters only for its failure: it shows that the launcher accepts what
    // was just saved. The returned text comes from the same state and is what init_installation
    // later writes to state.json.
    KBO_TRY(load_state(installation));
    return state_json(state);
}

// An existing installation keeps its settings and state; its launcher is replaced.
Result<InitResult> refresh_launcher(const InitRequest& request) {
    const fs::path& root = request.install;
    auto opened = [&]() -> Result<InitResult> {
        KBO_TRY_ASSIGN(const Installation installation, open_installation(root));
        KBO_TRY_ASSIGN(State state, load_state(installation));
        return InitResult{installation.settings, std::move(state), InitOutcome::LauncherRefreshed};
    }();
    if (!opened.ok()) return std::move(opened).error().context(fill(k_installation_not_opened, {display_path(root)}));
    // Both values must match exactly, as strings. The comparison comes before the copy, so a
    // request meant for another installation leaves the present launcher alone.
    if (opened->settings.channel != request.channel || opened->settings.public_key != request.public_key)
        return Error::msg(fill(k_installation_differs, {display_path(root)}));
    {
        auto launcher = open_checked(request.launcher);
        if (!launcher.ok()) return std::move(launcher).error().context(k_launcher_missing);
    }
    KBO_TRY(copy_executable(request.launcher, root / k_launcher_exe));
    return opened;
}

}  // namespace

Result<std::string> settings_json(const Settings& settings) {
    // ordered_json keeps members in the order they are assigned, so the order of these statements
    // is the layout of the file. A plain json object would sort them and put "sha256" before
    // "version".
    nlohmann::ordered_json minimum;
    minimum["version"] = settings.minimum.version;
    minimum["sha256"] = settings.minimum.sha256;
    nlohmann::ordered_json feed;
    if (const auto* url = std::get_if<FeedUrl>(&settings.feed)) {
        feed["url"] = url->url;
    } else {
        // JSON text is UTF-8 while a native path need not convert to it, so a path that does not
        // is refused instead of being stored altered.
        const auto local = platform::native_to_utf8(std::get<FeedLocal>(settings.feed).local.native());
        if (!local) return Error::msg(k_feed_path_not_unicode);
        feed["local"] = *local;
    }
    nlohmann::ordered_json j;
    j["format"] = settings.format;
    j["channel"] = settings.channel;
    j["public_key"] = settings.public_key;
    j["minimum"] = std::move(minimum);
    j["feed"] = std::move(feed);
    return json::write_pretty(j);
}

State first_state(const Settings& settings) {
    State state;
    state.format = k_state_format;
    state.channel = settings.channel;
    state.highest = settings.minimum;
    state.rejected = false;
    return state;
}

Result<InitResult> init_installation(const InitRequest& request) {
    const fs::path& root = request.install;
    const fs::path settings_path = root / k_settings_file;
    const fs::path state_path = root / k_state_file;
    // LauncherOnly applies only where install.json exists. Without it, control falls through to a
    // full setup.
    if (request.replace == Replace::LauncherOnly) {
        KBO_TRY_ASSIGN(const bool set_up, platform::exists(settings_path));
        if (set_up) return refresh_launcher(request);
    }

    Settings settings;
    settings.format = k_settings_format;
    settings.channel = request.channel;
    settings.public_key = request.public_key;
    KBO_TRY_ASSIGN(settings.minimum, minimum_of(request));
    settings.feed = request.feed;
    const State state = first_state(settings);
    KBO_TRY_ASSIGN(const std::string settings_bytes, settings_json(settings));
    {
        // Opened only to see that it can be read, and closed at the end of the block. Doing this
        // before the folder is made means that a missing launcher leaves no new folder behind.
        auto launcher = open_checked(request.launcher);
        if (!launcher.ok()) return std::move(launcher).error().context(k_launcher_missing);
    }

    // Remembered for the failure path below: only a folder made by this call may be removed again,
    // never one that was there before.
    KBO_TRY_ASSIGN(const bool root_existed, platform::exists(root));
    if (root_existed) {
        KBO_TRY(check_dir(root));
        KBO_TRY(refuse_existing(settings_path, request.replace));
        KBO_TRY(refuse_existing(state_path, request.replace));
        // The launcher works on no folder that others can change: nothing is written
        // into one.
        auto owned = check_private_root(root);
        if (!owned.ok()) return std::move(owned).error().context(k_launcher_refused);
    } else {
        // Made so that only the user and the administrators can change it whatever its
        // parent allows (every user may write in a folder made directly under C:\);
        // everything the launcher creates below inherits that.
        KBO_TRY(platform::create_private_dir(root));
    }
    auto rehearsed = rehearse(root, settings_bytes, state);
    if (!rehearsed.ok()) {
        // A folder made just for this installation goes again with it.
        if (!root_existed) (void)platform::remove_tree(root);
        return std::move(rehearsed).error().context(k_launcher_refused);
    }

    // From here on the real installation changes. The scratch folder is already gone, because it
    // was removed when rehearse returned.
    KBO_TRY(copy_executable(request.launcher, root / k_launcher_exe));
    KBO_TRY(write_atomic(settings_path, settings_bytes));
    KBO_TRY(write_atomic(state_path, *rehearsed));

    // Opens the real folder once more and returns what was read from disk, not the values prepared
    // above, so the caller sees the installation as the launcher will.
    auto confirmed = [&]() -> Result<InitResult> {
        KBO_TRY_ASSIGN(const Installation installation, open_installation(root));
        KBO_TRY_ASSIGN(State loaded, load_state(installation));
        return InitResult{installation.settings, std::move(loaded)};
    }();
    if (!confirmed.ok()) return std::move(confirmed).error().context(k_installation_unconfirmed);
    return confirmed;
}

}  // namespace kbo::release_tool
