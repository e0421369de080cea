#pragma once
// The error value every fallible operation returns, and Result<T>.
//
// An Error holds a German message and a chain of context messages, outermost first.
// render() joins the whole chain with ": ". Errors never travel as exceptions.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kbo {

class Error {
public:
    // A fixed text or an already filled-in template.
    static Error msg(std::string_view text);
    // A template filled in as by fill(): Error::msg(k_file_missing, {display_path(path)}).
    static Error msg(std::string_view pattern, std::initializer_list<std::string_view> args);
    // An operating-system error: renders as "{system_text} (os error {code})".
    static Error os(int code, std::string_view system_text);

    // Wraps this error in a further, outer message.
    Error context(std::string_view outer) &&;
    Error context(std::string_view outer) const&;
    // The same with a template filled in as by fill().
    Error context(std::string_view pattern, std::initializer_list<std::string_view> args) &&;

    // The whole chain, outermost first, joined with ": ".
    std::string render() const;
    // The chain, outermost first; never empty.
    const std::vector<std::string>& chain() const { return m_chain; }
    // The outermost message.
    const std::string& outermost() const { return m_chain.front(); }
    // The innermost message (the cause everything else wraps).
    const std::string& innermost() const { return m_chain.back(); }
    // The OS error code at the bottom of the chain, if the error came from the OS.
    std::optional<int> os_code() const { return m_os_code; }

private:
    Error() = default;
    std::vector<std::string> m_chain;
    std::optional<int> m_os_code;
};

// Replaces each "{}" in `pattern` by the next argument, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(m_v); }
    Error&& error() && { return std::get<1>(std::move(m_v)); }

    // Wraps a failure in a further outer message; a success passes unchanged.
    Result context(std::string_view outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(outer);
    }
    Result context(std::string_view pattern, std::initializer_list<std::string_view> args) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(pattern, args);
    }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }

    const Error& error() const& { return *m_error; }
    Error&& error() && { return std::move(*m_error); }

    Result context(std::string_view outer) && {
        if (ok()) return {};
        return std::move(*m_error).context(outer);
    }
    Result context(std::string_view pattern, std::initializer_list<std::string_view> args) && {
        if (ok()) return {};
        return std::move(*m_error).context(pattern, args);
    }

private:
    std::optional<Error> m_error;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace kbo

#define KBO_CONCAT_INNER(a, b) a##b
#define KBO_CONCAT(a, b) KBO_CONCAT_INNER(a, b)

// KBO_TRY(expr): evaluates a Result; on failure returns its error from the caller.
#define KBO_TRY(expr)                                            \
    do {                                                         \
        auto&& kbo_try_result_ = (expr);                         \
        if (!kbo_try_result_.ok())                               \
            return std::move(kbo_try_result_).error();           \
    } while (false)

// KBO_TRY_ASSIGN(decl, expr): `decl = value` on success, returns the error otherwise.
//   KBO_TRY_ASSIGN(auto file, open_checked(path));
#define KBO_TRY_ASSIGN(decl, expr) KBO_TRY_ASSIGN_IMPL(KBO_CONCAT(kbo_try_, __LINE__), decl, expr)
#define KBO_TRY_ASSIGN_IMPL(tmp, decl, expr) \
    auto tmp = (expr);                        \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
