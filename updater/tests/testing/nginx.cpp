#include "testing/nginx.h"

#include <chrono>
#include <sstream>

#include "platform/net.h"
#include "testing/eventually.h"
#include "testing/raw_client.h"
#include "testing/testing.h"

namespace kbo::testing {

std::optional<Nginx> Nginx::start(const fs::path& work, const std::string& name, const NginxSite& site) {
    // The port must be in the configuration; nginx starts again on a new one when another
    // process took it in between.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto probed = platform::probe_free_loopback_port();
        if (!probed.ok()) return std::nullopt;
        const uint16_t port = *probed;
        const fs::path prefix = work / (name + "-" + std::to_string(attempt));
        fs::create_directories(prefix / "logs");
        const std::string p = prefix.string();
        write_file(prefix / "nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p + "/nginx.pid;\n"
                   "error_log " + p + "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                   "  log_format kbo '" + site.log_format + "';\n"
                   "  access_log " + p + "/logs/access.log kbo;\n  client_body_temp_path " + p + "/body;\n"
                   "  proxy_temp_path " + p + "/proxy;\n  fastcgi_temp_path " + p + "/fastcgi;\n"
                   "  uwsgi_temp_path " + p + "/uwsgi;\n  scgi_temp_path " + p + "/scgi;\n"
                   "  default_type application/octet-stream;\n" + site.servers(port) + "}\n");
        GroupProcess process = GroupProcess::start("/usr/sbin/nginx", {"-p", p, "-c", p + "/nginx.conf", "-e", p + "/logs/error.log"},
                                                   work, {});
        const auto running = [&] { return !process.wait_for(std::chrono::milliseconds(0)).has_value(); };
        if (eventually([&] { return !running() || can_connect(port); }) && running())
            return Nginx(std::move(process), port, prefix / "logs" / "access.log");
    }
    return std::nullopt;
}

std::optional<Nginx> Nginx::serve(const fs::path& work, const fs::path& root) {
    const NginxSite site{[&](uint16_t port) {
        return "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + root.string() + "; }\n";
    }};
    return start(work, "nginx", site);
}

std::vector<NginxRequest> Nginx::requests() const {
    std::vector<NginxRequest> out;
    std::istringstream log(fs::exists(m_log) ? read_file(m_log) : std::string());
    for (std::string line; std::getline(log, line);) {
        NginxRequest r;
        std::istringstream fields(line);
        fields >> r.method >> r.uri;
        const size_t open = line.find('"');
        const size_t close = line.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) continue;
        r.range = line.substr(open + 1, close - open - 1);
        if (r.range == "-") r.range.clear();
        std::istringstream rest(line.substr(close + 1));
        rest >> r.status >> r.body_bytes;
        out.push_back(r);
    }
    return out;
}

}  // namespace kbo::testing
