#include "platform/sha256.h"

#include <string_view>

#include "common/text.h"
#include "testing/testing.h"

namespace kbo::platform {
namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr std::string_view k_abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view k_empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A reset object hashes as a new one does, whether its last digest was finished or not,
// so one object can hash many pieces one after another.
TEST(Sha256, ResetStartsANewDigest) {
    Sha256 hash;
    hash.update(bytes_of("abc"));
    EXPECT_EQ(hex_lower(hash.finish()), k_abc_digest);
    hash.reset();
    EXPECT_EQ(hex_lower(hash.finish()), k_empty_digest);
    hash.reset();
    hash.update(bytes_of("ab"));
    hash.update(bytes_of("c"));
    EXPECT_EQ(hex_lower(hash.finish()), k_abc_digest);
    hash.reset();
    hash.update(bytes_of("left unfinished"));
    hash.reset();
    hash.update(bytes_of("abc"));
    EXPECT_EQ(hex_lower(hash.finish()), k_abc_digest);
}

}  // namespace
}  // namespace kbo::platform
