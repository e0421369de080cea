#pragma once
// Streaming SHA-256 (FIPS 180-4).

#include <array>
#include <memory>
#include <span>

namespace kbo::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const unsigned char> bytes);
    // The digest of everything fed so far; the object is then spent until reset.
    std::array<unsigned char, 32> finish();
    // Starts a new digest in the same object, as a fresh one would: cheaper than a new
    // object where many small pieces are hashed one after another.
    void reset();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace kbo::platform
