#pragma once
// nginx serving a feed folder on loopback, as a studio's static host would, with a log of
// every request (POSIX).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

class Nginx {
public:
    // Starts nginx serving `root` read-only on a free loopback port, with its prefix folder,
    // configuration and logs under `work`; none when it does not start. It ends with the
    // object, with everything it started.
    static std::optional<Nginx> serve(const fs::path& work, const fs::path& root);

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    // The requests answered so far, in the order they ended.
    std::vector<NginxRequest> requests() const;

private:
    Nginx(GroupProcess process, uint16_t port, fs::path log)
        : m_process(std::move(process)), m_port(port), m_log(std::move(log)) {}
    GroupProcess m_process;
    uint16_t m_port;
    fs::path m_log;
};

}  // namespace kbo::testing
