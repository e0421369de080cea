#include "secret.h"

#include <sodium.h>

#include <new>
#include <string>
#include <utility>

#include "common/text.h"

namespace kbo::release_tool {

Result<Secret> Secret::with_capacity(size_t capacity) {
    // One byte at least, so that an empty secret still owns a buffer of its own.
    const size_t bytes = capacity == 0 ? 1 : capacity;
    char* data = new (std::nothrow) char[bytes];
    if (data == nullptr) return Error::msg(fill(k_secret_no_memory, {std::to_string(capacity)}));
    sodium_memzero(data, bytes);
    // A system that lets no memory be locked (a low RLIMIT_MEMLOCK) still gets a secret
    // that is wiped; it may then be swapped out.
    const bool locked = sodium_init() >= 0 && sodium_mlock(data, bytes) == 0;
    return Secret(data, capacity, locked);
}

Secret::~Secret() { release(); }

Secret::Secret(Secret&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_size(std::exchange(other.m_size, 0)),
      m_locked(std::exchange(other.m_locked, false)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_size = std::exchange(other.m_size, 0);
        m_locked = std::exchange(other.m_locked, false);
    }
    return *this;
}

void Secret::release() {
    if (m_data == nullptr) return;
    const size_t bytes = m_capacity == 0 ? 1 : m_capacity;
    sodium_memzero(m_data, bytes);
    if (m_locked) (void)sodium_munlock(m_data, bytes);
    delete[] m_data;
    m_data = nullptr;
    m_capacity = m_size = 0;
    m_locked = false;
}

void Secret::set_size(size_t size) {
    m_size = size < m_capacity ? size : m_capacity;
    sodium_memzero(m_data + m_size, m_capacity - m_size);
}

void Secret::drop_line_end() {
    size_t size = m_size;
    if (size > 0 && m_data[size - 1] == '\n') --size;
    if (size > 0 && m_data[size - 1] == '\r') --size;
    set_size(size);
}

bool Secret::same_as(const Secret& other) const {
    return m_size == other.m_size && (m_size == 0 || sodium_memcmp(m_data, other.m_data, m_size) == 0);
}

}  // namespace kbo::release_tool
