#include "common/error.h"

namespace kbo {

Error Error::msg(std::string text) {
    Error e;
    e.m_chain.push_back(std::move(text));
    return e;
}

Error Error::os(int code, std::string_view system_text) {
    Error e;
    e.m_chain.push_back(std::string(system_text) + " (os error " + std::to_string(code) + ")");
    e.m_os_code = code;
    return e;
}

Error Error::context(std::string outer) && {
    m_chain.insert(m_chain.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::render() const {
    std::string out;
    for (const auto& part : m_chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace kbo
