#pragma once
// The loopback update server of development mode: serves a feed folder over plain HTTP
// on 127.0.0.1 under a random access prefix, for the length of one update check.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo {

namespace fs = std::filesystem;

inline constexpr std::string_view k_no_project_folder = "Projektordner fehlt.";
inline constexpr std::string_view k_local_server_unavailable = "Lokaler Updateserver nicht verfügbar: {}";
inline constexpr std::string_view k_unknown_feed_object = "Unbekanntes Updateobjekt.";

// The name of the thread that answers the requests.
inline constexpr std::string_view k_serving_thread_name = "brimle-feed";

// The file of the feed folder that a request path (the part after the access prefix)
// names: "manifest.json", "objects/<64 hex>", "chunks/<64 hex>" or "signatures/<64
// hex>.sig", lower-case digits only. Anything else is "Unbekanntes Updateobjekt."; the
// objects, chunks or signatures folder must pass check_dir and the file open_checked,
// with their messages.
Result<platform::File> resolve_feed_file(const fs::path& feed_folder, std::string_view rest);

// Whether a peer address, in its numeric text form, is loopback: IPv4 127.0.0.0/8 or ::1.
bool is_loopback_peer(std::string_view address);

// A running local update server and its serving thread. Dropping it stops the server,
// waits for the thread and closes the listening socket.
class LocalFeedServer {
public:
    // Serves `local_path`, taken relative to the parent of `installation_root` (an
    // absolute path stands by itself), on 127.0.0.1 at a port the OS picks. Fails with
    // "Projektordner fehlt.", check_dir's messages for the feed folder, "Lokaler
    // Updateserver nicht verfügbar: {error}", "Zufallsquelle nicht verfügbar." or the
    // OS error of a thread that cannot start; nothing keeps running after a failure.
    static Result<LocalFeedServer> start(const fs::path& installation_root, const fs::path& local_path);

    LocalFeedServer(LocalFeedServer&&) noexcept;
    LocalFeedServer& operator=(LocalFeedServer&&) noexcept;
    ~LocalFeedServer();

    // "http://127.0.0.1:<port>/<32 hex>/": the feed base address as text.
    const std::string& base_address() const;
    // The listening port.
    uint16_t port() const;

private:
    struct Running;
    explicit LocalFeedServer(std::unique_ptr<Running> running);
    std::unique_ptr<Running> m_running;
};

}  // namespace kbo
