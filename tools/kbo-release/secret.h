#pragma once
// Secret bytes of the publisher tool: a key file's content, a passphrase. They live in
// one buffer of their own, allocated once at its full size so that nothing ever copies
// them on growth, locked against being swapped out where the system allows it, and
// wiped when the owner goes away. Readers fill the buffer in place.

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"

namespace kbo::release_tool {

constexpr std::string_view k_secret_no_memory = "no memory for a secret of {} bytes";

class Secret {
public:
    // An empty secret with room for `capacity` bytes. Fails only when no memory could
    // be had; pages that cannot be locked are used unlocked.
    static Result<Secret> with_capacity(size_t capacity);

    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // The whole buffer, for a reader to fill; set_size then says how much it holds.
    std::span<char> room() { return {m_data, m_capacity}; }
    // Takes the first `size` bytes of the buffer as the secret (at most the capacity);
    // the bytes beyond are wiped.
    void set_size(size_t size);
    // Drops one final line feed (or CR LF), as a passphrase from a pipe or file ends.
    void drop_line_end();

    std::string_view view() const { return {m_data, m_size}; }
    std::span<const unsigned char> bytes() const {
        return {reinterpret_cast<const unsigned char*>(m_data), m_size};
    }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    // Whether the buffer's pages are locked in memory.
    bool locked() const { return m_locked; }

    // Same size and bytes, compared in a time that does not depend on where they differ.
    bool same_as(const Secret& other) const;

private:
    Secret(char* data, size_t capacity, bool locked) : m_data(data), m_capacity(capacity), m_locked(locked) {}
    void release();

    char* m_data = nullptr;
    size_t m_capacity = 0;
    size_t m_size = 0;
    bool m_locked = false;
};

}  // namespace kbo::release_tool
