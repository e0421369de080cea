#include "websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>

namespace demo {

namespace {

constexpr const char* k_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Reads an HTTP head up to the blank line, at most 8 KiB.
std::optional<std::string> receive_head(Socket socket) {
    std::string head;
    char c = 0;
    // Reading one byte at a time stops exactly behind the blank line. A larger read could swallow
    // the start of the first frame, and there is no buffer to hand it on.
    while (head.size() < 8192) {
        if (!receive_exact(socket, &c, 1)) return std::nullopt;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return std::nullopt;
}

std::string header_value(const std::string& head, const std::string& name) {
    // The first search lands on the end of the request or status line, so that line is never taken
    // for a header. Keys are lowered before the comparison, so `name` must be given in lower case.
    // The first match wins, and a missing header looks the same as an empty one.
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        const size_t colon = head.find(':', pos);
        const size_t end = head.find("\r\n", pos);
        if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
        std::string key = head.substr(pos, colon - pos);
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (key == name) {
            std::string value = head.substr(colon + 1, end - colon - 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return {};
}

std::string base64(const unsigned char* data, size_t size) {
    // Four characters for each group of three bytes begun: 16 bytes give 24 characters, 20 bytes
    // give 28.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string accept_key(const std::string& key) {
    const std::string joined = key + k_guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(digest, sizeof digest);
}

}  // namespace

std::optional<Address> parse_ws_address(const std::string& text) {
    const std::string scheme = "ws://";
    if (text.rfind(scheme, 0) != 0) return std::nullopt;
    const std::string rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Address a;
    a.host = authority.substr(0, colon);
    try {
        a.port = std::stoi(authority.substr(colon + 1));
    } catch (...) {
        return std::nullopt;
    }
    a.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (a.port <= 0 || a.port > 65535 || a.host.empty()) return std::nullopt;
    return a;
}

bool client_handshake(Socket socket, const Address& address) {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET " + address.path + " HTTP/1.1\r\nHost: " + address.host + ":" +
                                std::to_string(address.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(socket, request.data(), request.size())) return false;
    const auto head = receive_head(socket);
    if (!head || head->rfind("HTTP/1.1 101", 0) != 0) return false;
    return header_value(*head, "sec-websocket-accept") == accept_key(key);
}

bool server_handshake(Socket socket, std::string* path) {
    const auto head = receive_head(socket);
    if (!head || head->rfind("GET ", 0) != 0) return false;
    const size_t end = head->find(' ', 4);
    if (path != nullptr && end != std::string::npos) *path = head->substr(4, end - 4);
    const std::string key = header_value(*head, "sec-websocket-key");
    if (key.empty()) return false;
    const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
    return send_all(socket, response.data(), response.size());
}

bool send_text(Socket socket, const std::string& text, bool mask) {
    if (text.size() > 125) return false;
    std::string frame;
    frame += static_cast<char>(0x81);
    // The length shares its byte with the mask bit: 5 masked bytes give 0x85. Lengths of 126 and
    // 127 announce a longer length field, hence the limit of 125.
    frame += static_cast<char>((mask ? 0x80 : 0) | text.size());
    std::string payload = text;
    if (mask) {
        unsigned char key[4];
        if (RAND_bytes(key, sizeof key) != 1) return false;
        frame.append(reinterpret_cast<const char*>(key), 4);
        // The key repeats every four bytes; the same XOR in `receive_text` restores the text.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    frame += payload;
    return send_all(socket, frame.data(), frame.size());
}

std::optional<std::string> receive_text(Socket socket) {
    unsigned char head[2];
    if (!receive_exact(socket, head, 2)) return std::nullopt;
    if ((head[0] & 0x0F) != 0x1) return std::nullopt;
    const bool masked = (head[1] & 0x80) != 0;
    const size_t size = head[1] & 0x7F;
    if (size > 125) return std::nullopt;
    // An unmasked frame leaves the key at zero, and XOR with zero changes nothing, so one loop
    // serves both cases.
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked && !receive_exact(socket, key, 4)) return std::nullopt;
    std::string payload(size, '\0');
    if (!receive_exact(socket, payload.data(), size)) return std::nullopt;
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    return payload;
}

}  // namespace demo
