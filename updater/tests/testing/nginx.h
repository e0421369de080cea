#pragma once
// nginx on loopback with a log of every request (POSIX): serving a feed folder as a
// studio's static host would, or the server blocks a test writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process_group.h"

namespace kbo::testing {

namespace fs = std::filesystem;

// One line of the access log.
struct NginxRequest {
    std::string method;
    std::string uri;
    std::string range;  // the Range header, "" without one
    int status = 0;
    uint64_t body_bytes = 0;  // the body bytes sent
};

// The access log's line format that requests() reads.
inline constexpr std::string_view k_nginx_request_log = "$request_method $uri \"$http_range\" $status $body_bytes_sent";

// What a test's nginx serves: its server blocks, written for the loopback port it listens
// on, and the format of each line of its access log.
struct NginxSite {
    std::function<std::string(uint16_t port)> servers;
    std::string log_format{k_nginx_request_log};
};

class Nginx {
public:
    // Starts nginx with `site` on a free loopback port, with its prefix folder,
    // configuration and logs in `work`/`name`-N; none when it does not start. It ends with
    // the object, with everything it started.
    static std::optional<Nginx> start(const fs::path& work, const std::string& name, const NginxSite& site);
    // nginx serving `root` read-only, its prefix folders in `work`.
    static std::optional<Nginx> serve(const fs::path& work, const fs::path& root);

    uint16_t port() const { return m_port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    const fs::path& access_log() const { return m_log; }
    // The requests answered so far, in the order they ended (a log in k_nginx_request_log).
    std::vector<NginxRequest> requests() const;

private:
    Nginx(GroupProcess process, uint16_t port, fs::path log)
        : m_process(std::move(process)), m_port(port), m_log(std::move(log)) {}
    GroupProcess m_process;
    uint16_t m_port;
    fs::path m_log;
};

}  // namespace kbo::testing
