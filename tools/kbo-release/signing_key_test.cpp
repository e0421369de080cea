#include "signing_key.h"

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "common/text.h"
#include "testing/testing.h"

namespace kbo::release_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string bytes_of_hex(std::string_view hex) {
    const auto bytes = hex_decode(hex);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A key file as a studio keeps it: only its owner may read or write it.
void write_key_file(const fs::path& path, std::string_view content) {
    testing::write_file(path, content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// RFC 8032's vectors through the secret key file: the file's seed gives the published
// public key, and signing gives the published signature byte for byte.
TEST(SigningKey, KeyFilesReproduceTheRfc8032Vectors) {
    const auto vectors = nlohmann::json::parse(testing::read_file(testing::test_data_dir() / "ed25519" / "rfc8032.json"));
    ASSERT_GE(vectors.size(), 3u);
    TempDir t;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const fs::path file = t / (v["name"].get<std::string>() + ".key");
        write_key_file(file, v["secret_key"].get<std::string>() + "\n");
        auto key = SigningKey::load(file);
        ASSERT_THAT(key, IsOk());
        EXPECT_EQ(key->public_hex(), v["public_key"].get<std::string>());
        EXPECT_EQ(key->sign(bytes_of_hex(v["message"].get<std::string>())), bytes_of_hex(v["signature"].get<std::string>()));
    }
}

TEST(SigningKey, NewKeyFileIsOwnerOnlyAndLoadsBack) {
    TempDir t;
    auto key = SigningKey::generate();
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(key->save_new(t / "release.key"), IsOk());

    const std::optional<bool> owner_only = testing::only_owner_can_access(t / "release.key");
    if (owner_only) {
        EXPECT_TRUE(*owner_only);
    }
    const std::string text = testing::read_file(t / "release.key");
    ASSERT_EQ(text.size(), k_secret_file_bytes);
    EXPECT_TRUE(is_lower_hex(std::string_view(text).substr(0, 64), 64));
    EXPECT_EQ(text.back(), '\n');
    // The public key is not stored: the file is the seed alone.
    EXPECT_EQ(text.find(key->public_hex()), std::string::npos);

    auto loaded = SigningKey::load(t / "release.key");
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->public_hex(), key->public_hex());
    auto verifying = loaded->verifying_key();
    ASSERT_THAT(verifying, IsOk());
    EXPECT_THAT(verify_ed25519(std::span(reinterpret_cast<const unsigned char*>("m"), 1),
                               std::span(reinterpret_cast<const unsigned char*>(key->sign("m").data()), 64), *verifying),
                IsOk());

    auto other = SigningKey::generate();
    ASSERT_THAT(other, IsOk());
    EXPECT_NE(other->public_hex(), key->public_hex());
    if (!owner_only) GTEST_SKIP() << "who may open the file: " << testing::k_no_access_lists;
}

TEST(SigningKey, NeverReplacesAnExistingName) {
    TempDir t;
    testing::write_file(t / "taken.key", "keep me");
    const bool linked = testing::make_link(t / "elsewhere.key", t / "dangling.key", testing::LinkTo::File);
    auto key = SigningKey::generate();
    ASSERT_THAT(key, IsOk());
    for (const char* name : {"taken.key", "dangling.key"}) {
        if (!linked && name == std::string_view("dangling.key")) continue;
        SCOPED_TRACE(name);
        EXPECT_THAT(key->save_new(t / name),
                    FailsWith("secret key file already exists, refusing to overwrite it: " + (t / name).string()));
    }
    EXPECT_EQ(testing::read_file(t / "taken.key"), "keep me");
    EXPECT_FALSE(fs::exists(t / "elsewhere.key"));
    if (!linked) GTEST_SKIP() << "the dangling link: " << testing::k_no_links;
}

TEST(SigningKey, RefusesFilesThatAreNotKeyFiles) {
    const std::string seed(64, 'a');
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"no line feed", seed},
        {"upper-case digits", std::string(64, 'A') + "\n"},
        {"63 digits", std::string(63, 'a') + "\n"},
        {"65 digits", std::string(65, 'a') + "\n"},
        {"crlf", seed + "\r\n"},
        {"two lines", seed + "\n\n"},
        {"not hex", std::string(63, 'a') + "g\n"},
        {"public key file", "public " + seed + "\n"},
        {"oversized", std::string(4096, 'a')},
        {"empty", ""},
    };
    TempDir t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = t / "bad.key";
        write_key_file(file, c.content);
        EXPECT_THAT(SigningKey::load(file),
                    FailsWith("not a kbo-release secret key file (expected 64 lower-case hex digits and a line feed): " +
                              file.string()));
    }
    EXPECT_THAT(SigningKey::load(t / "missing.key"),
                FailsStartingWith("cannot read the secret key file: " + (t / "missing.key").string() +
                                  ": Datei fehlt: " + (t / "missing.key").string()));
}

TEST(SigningKey, RefusesKeyFilesOthersMayOpen) {
#ifdef _WIN32
    GTEST_SKIP() << "key files are judged by their POSIX mode; Windows access lists are not read";
#else
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string owner = me->pw_name;
    TempDir t;
    const std::string seed = std::string(64, 'a') + "\n";
    struct Case {
        fs::perms mode;
        const char* shown;  // empty: the key loads
    };
    const Case cases[] = {
        {fs::perms(0644), "0644"}, {fs::perms(0666), "0666"}, {fs::perms(0640), "0640"},
        {fs::perms(0604), "0604"}, {fs::perms(0620), "0620"}, {fs::perms(0600), ""},
        {fs::perms(0400), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const fs::path file = t / "release.key";
        write_key_file(file, seed);
        fs::permissions(file, c.mode);
        if (*c.shown == '\0') {
            EXPECT_THAT(SigningKey::load(file), IsOk());
        } else {
            EXPECT_THAT(SigningKey::load(file), FailsWith("the secret key file " + file.string() + " is open to others (mode " +
                                                          c.shown + ", owner " + owner +
                                                          "): only its owner may read it (chmod 600 it)"));
        }
        fs::remove(file);
    }
#endif
}

}  // namespace
}  // namespace kbo::release_tool
