#include "common/error.h"

namespace kbo {

Error Error::msg(std::string_view text) {
    Error e;
    e.m_chain.emplace_back(text);
    return e;
}

Error Error::msg(std::string_view pattern, std::initializer_list<std::string_view> args) {
    Error e;
    e.m_chain.push_back(fill(pattern, args));
    return e;
}

Error Error::os(int code, std::string_view system_text) {
    Error e;
    e.m_chain.push_back(std::string(system_text) + " (os error " + std::to_string(code) + ")");
    e.m_os_code = code;
    return e;
}

Error Error::context(std::string_view outer) && {
    m_chain.emplace(m_chain.begin(), outer);
    return std::move(*this);
}

Error Error::context(std::string_view outer) const& {
    Error copy = *this;
    return std::move(copy).context(outer);
}

Error Error::context(std::string_view pattern, std::initializer_list<std::string_view> args) && {
    return std::move(*this).context(fill(pattern, args));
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
