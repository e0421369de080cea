#include "key_protection.h"

#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

// The lowest work factors libsodium allows keep these cases fast; the tool's own
// files use its moderate ones (the process tests go through those).
const KdfLimits k_fast{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
const std::filesystem::path k_path = "release.key";

TEST(ProtectedKey, OpensWithItsPassphraseOnly) {
    auto key = SigningKey::generate();
    ASSERT_THAT(key, IsOk());
    auto text = protected_key_text(*key, "correct horse", k_fast);
    ASSERT_THAT(text, IsOk());
    EXPECT_TRUE(is_protected_key_text(*text));
    // Neither the seed nor the passphrase appears in the file.
    const auto seed = key->seed();
    EXPECT_EQ(text->find(hex_lower(seed)), std::string::npos);
    EXPECT_EQ(text->find("correct horse"), std::string::npos);
    const auto j = nlohmann::json::parse(*text);
    EXPECT_EQ(j["format"], "kbo-release protected secret key 1");
    EXPECT_EQ(j["kdf"], "argon2id13");
    EXPECT_EQ(j["opslimit"], k_fast.opslimit);
    EXPECT_EQ(j["memlimit"], k_fast.memlimit);
    EXPECT_EQ(j["public_key"], key->public_hex());

    auto opened = open_protected_key(*text, "correct horse", k_path);
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(opened->sign("manifest"), key->sign("manifest"));
    EXPECT_THAT(protected_public_key(*text, k_path), IsOk());
    EXPECT_EQ(*protected_public_key(*text, k_path), key->public_hex());
    EXPECT_THAT(open_protected_key(*text, "correct horsE", k_path),
                FailsWith("wrong passphrase, or the key file release.key is damaged"));
    // Two files of one key and passphrase differ: fresh salt and nonce each time.
    EXPECT_NE(*protected_key_text(*key, "correct horse", k_fast), *text);
}

TEST(ProtectedKey, DamagedFilesAreRefused) {
    auto key = SigningKey::generate();
    ASSERT_THAT(key, IsOk());
    const std::string text = *protected_key_text(*key, "pass", k_fast);
    const auto j = nlohmann::ordered_json::parse(text);
    auto changed = [&](const std::string& member, const nlohmann::ordered_json& value) {
        auto copy = j;
        copy[member] = value;
        return copy.dump(2);
    };
    std::string flipped_box = j["sealed_seed"].get<std::string>();
    flipped_box[10] = flipped_box[10] == '0' ? '1' : '0';
    auto other = SigningKey::generate();
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"sealed seed changed", changed("sealed_seed", flipped_box), "wrong passphrase, or the key file release.key is damaged"},
        {"salt changed", changed("salt", std::string(32, '0')), "wrong passphrase, or the key file release.key is damaged"},
        {"another key's public key", changed("public_key", other->public_hex()),
         "wrong passphrase, or the key file release.key is damaged"},
        {"unknown format", changed("format", "kbo-release protected secret key 2"),
         "not a kbo-release protected secret key file: release.key"},
        {"other key derivation", changed("kdf", "scrypt"), "not a kbo-release protected secret key file: release.key"},
        {"nonce cut short", changed("nonce", std::string(46, 'a')), "not a kbo-release protected secret key file: release.key"},
        {"memory limit beyond 4 GiB", changed("memlimit", 8ull << 30),
         "the key file release.key asks for key derivation limits out of range"},
        {"no work at all", changed("opslimit", 0), "the key file release.key asks for key derivation limits out of range"},
        {"cut off", text.substr(0, text.size() / 2), "not a kbo-release protected secret key file: release.key: "},
        {"extra member", changed("comment", "x"), "not a kbo-release protected secret key file: release.key: unknown field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.back() == ' ' || c.error.ends_with("unknown field")) {
            EXPECT_THAT(open_protected_key(c.text, "pass", k_path), FailsStartingWith(c.error));
        } else {
            EXPECT_THAT(open_protected_key(c.text, "pass", k_path), FailsWith(c.error));
        }
    }
}

// The variable is taken out of the tool's environment as it is read, whatever it
// held: no child the tool starts later inherits it.
TEST(Passphrase, FromTheEnvironmentLeavesItEmptied) {
    const char* name = "KBO_TEST_PASSPHRASE_SOURCE";
    PassphraseSource source;
    source.kind = PassphraseSource::Kind::Environment;
    source.variable = name;
    struct Case {
        std::optional<std::string> value;
        std::string got;  // the passphrase, or the refusal
    };
    const std::string longest(k_max_passphrase_bytes, 'p');
    const Case cases[] = {
        {"open sesame", "open sesame"},
        {"open sesame\n", "open sesame\n"},  // taken as it is: only pipes and files end in a line feed
        {longest, longest},
        {longest + "p", "the passphrase is longer than 1024 bytes"},
        {longest + longest, "the passphrase is longer than 1024 bytes"},
        {"", "the passphrase is empty"},
        {std::nullopt, "the environment variable KBO_TEST_PASSPHRASE_SOURCE is not set"},
#ifndef _WIN32
        {"open \xFF", "the environment variable KBO_TEST_PASSPHRASE_SOURCE is not UTF-8"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)").substr(0, 20));
        if (c.value) {
            testing::set_env(name, *c.value);
        } else {
            testing::unset_env(name);
        }
        auto passphrase = read_passphrase(source, false);
        EXPECT_EQ(passphrase.ok() ? std::string(passphrase->view()) : passphrase.error().render(), c.got);
        EXPECT_EQ(std::getenv(name), nullptr);
    }
}

}  // namespace
}  // namespace kbo::release_tool
