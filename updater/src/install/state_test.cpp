#include "install/state.h"

#include <functional>

#include "files/safe_files.h"
#include "testing/install_fixture.h"
#include "testing/testing.h"

namespace kbo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string k_a(64, 'a');
const std::string k_b(64, 'b');
const std::string k_m(64, 'e');  // digest of the minimum release
const std::string k_other(64, 'f');
const std::string k_n1 = "11111111111111111111111111111111";
const std::string k_n2 = "22222222222222222222222222222222";
const std::string k_n3 = "33333333333333333333333333333333";

Settings settings_with_minimum(ReleaseId minimum) {
    return Settings{1, "stable", testing::release_key().public_hex(), std::move(minimum),
                    FeedUrl{"https://updates.example/"}};
}

// minimum 2, highest 5 staged as pending, active 3, previous 2 (the minimum itself).
State full_state() {
    State s;
    s.format = 1;
    s.channel = "stable";
    s.highest = {5, k_b};
    s.pending = Installed{{5, k_b}, k_n3};
    s.active = Installed{{3, k_a}, k_n1};
    s.previous = Installed{{2, k_m}, k_n2};
    s.rejected = false;
    return s;
}

::testing::Matcher<const Status&> outcome(std::string_view expected) {
    if (expected.empty()) return IsOk();
    return FailsWith(std::string(expected));
}

TEST(ValidateState, AppliesEachRuleWithItsMessage) {
    const Settings settings = settings_with_minimum({2, k_m});
    const std::string_view state_invalid = k_state_invalid;
    const std::string_view id_invalid = k_release_id_invalid;
    const std::string_view differs = k_manifest_differs_for_version;
    struct Case {
        std::string name;
        std::function<void(State&)> change;
        std::string_view expected;
    };
    const Case cases[] = {
        {"the full valid state", [](State&) {}, ""},
        {"only highest", [](State& s) { s.pending.reset(), s.active.reset(), s.previous.reset(); }, ""},
        {"highest equal to minimum", [](State& s) { s.highest = {2, k_m}, s.pending.reset(), s.previous.reset(),
                                                        s.active = Installed{{2, k_m}, k_n1}; }, ""},
        {"rejected without pending", [](State& s) { s.pending.reset(), s.rejected = true; }, ""},
        {"format 2", [](State& s) { s.format = 2; }, state_invalid},
        {"format 0", [](State& s) { s.format = 0; }, state_invalid},
        {"another channel", [](State& s) { s.channel = "beta"; }, state_invalid},
        {"channel differing in case", [](State& s) { s.channel = "Stable"; }, state_invalid},
        {"highest version 0", [](State& s) { s.highest.version = 0; }, id_invalid},
        {"highest digest in upper case", [](State& s) { s.highest.sha256 = std::string(64, 'B'); }, id_invalid},
        {"highest digest of 63 digits", [](State& s) { s.highest.sha256.pop_back(); }, id_invalid},
        {"highest below minimum", [](State& s) { s.highest = {1, k_b}; }, "Ältere Version abgewiesen (1 < 2)."},
        {"highest at minimum with another digest", [](State& s) { s.highest = {2, k_other}; }, differs},
        {"pending id malformed", [](State& s) { s.pending->id.version = 0; }, id_invalid},
        {"active digest malformed", [](State& s) { s.active->id.sha256 = "a"; }, id_invalid},
        {"previous id malformed", [](State& s) { s.previous->id.sha256 = std::string(64, 'E'); }, id_invalid},
        {"previous below minimum", [](State& s) { s.previous->id = {1, k_m}; }, "Ältere Version abgewiesen (1 < 2)."},
        {"previous at minimum with another digest", [](State& s) { s.previous->id = {2, k_other}; }, differs},
        {"active above highest", [](State& s) { s.active->id = {6, k_a}; }, "Ältere Version abgewiesen (5 < 6)."},
        {"active at highest with another digest", [](State& s) { s.active->id = {5, k_other}; }, differs},
        {"nonce in upper-case hex", [](State& s) { s.active->nonce = "ABCDEF0123456789ABCDEF0123456789"; }, ""},
        {"nonce of 31 digits", [](State& s) { s.active->nonce.pop_back(); }, k_nonce_invalid},
        {"nonce of 33 digits", [](State& s) { s.previous->nonce += "0"; }, k_nonce_invalid},
        {"nonce with a non-hex digit", [](State& s) { s.pending->nonce.back() = 'g'; }, k_nonce_invalid},
        {"pending while rejected", [](State& s) { s.rejected = true; }, k_pending_invalid},
        {"pending other than highest", [](State& s) { s.pending->id = {3, k_a}; }, k_pending_invalid},
        {"pending equal to active", [](State& s) { s.active = s.pending; }, k_pending_invalid},
        {"pending of the active release, another nonce",
         [](State& s) { s.active = Installed{s.pending->id, k_n1}; }, ""},
        {"previous without active", [](State& s) { s.active.reset(); }, k_previous_invalid},
        {"previous of the active version", [](State& s) { s.previous = Installed{{3, k_a}, k_n2}; },
         k_previous_invalid},
        {"previous newer than active", [](State& s) { s.active->id = {2, k_m}, s.previous->id = {3, k_a}; },
         k_previous_invalid},
        // Several faults: the earliest rule decides.
        {"bad channel before bad highest", [](State& s) { s.channel = "x", s.highest.version = 0; }, state_invalid},
        {"pending checked before active",
         [](State& s) { s.pending->nonce = "1", s.active->id = {1, k_a}; }, k_nonce_invalid},
        {"a whole record before the next",
         [](State& s) { s.active->nonce = "1", s.previous->id.version = 0; }, k_nonce_invalid},
        {"records before the pending rule", [](State& s) { s.rejected = true, s.previous->nonce = ""; },
         k_nonce_invalid},
        {"pending rule before the previous rule",
         [](State& s) { s.rejected = true, s.previous->id = {3, k_a}; }, k_pending_invalid},
    };
    for (const auto& c : cases) {
        State state = full_state();
        c.change(state);
        EXPECT_THAT(validate_state(state, settings), outcome(c.expected)) << c.name;
    }
}

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = testing::make_installation(root.path(), ReleaseId{2, k_m});
        ASSERT_THAT(opened, IsOk());
        installation.emplace(std::move(opened).value());
    }
    fs::path state_path() const { return root / "state.json"; }
    std::string invalid_settings(std::string_view reader_message) const {
        return "Ungültige Einstellungen: " + state_path().string() + ": " + std::string(reader_message);
    }

    TempDir root;
    std::optional<Installation> installation;
};

const std::string k_full_layout = R"({
  "format": 1,
  "channel": "stable",
  "highest": {
    "version": 5,
    "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
  },
  "active": {
    "id": {
      "version": 3,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    "nonce": "11111111111111111111111111111111"
  },
  "previous": {
    "id": {
      "version": 2,
      "sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
    },
    "nonce": "22222222222222222222222222222222"
  },
  "pending": {
    "id": {
      "version": 5,
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    },
    "nonce": "33333333333333333333333333333333"
  },
  "rejected": false
})";

const std::string k_active_only_layout = R"({
  "format": 1,
  "channel": "stable",
  "highest": {
    "version": 5,
    "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
  },
  "active": {
    "id": {
      "version": 5,
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    },
    "nonce": "ABCDEF0123456789ABCDEF0123456789"
  },
  "previous": null,
  "pending": null,
  "rejected": true
})";

TEST_F(StateFile, SavesTheIndentedLayoutAndReadsItBack) {
    State active_only = full_state();
    active_only.pending.reset();
    active_only.previous.reset();
    active_only.active = Installed{{5, k_b}, "ABCDEF0123456789ABCDEF0123456789"};
    active_only.rejected = true;
    struct Case {
        std::string name;
        State state;
        std::string layout;
    };
    const Case cases[] = {{"every record", full_state(), k_full_layout},
                          {"active only, rejected", active_only, k_active_only_layout}};
    for (const auto& c : cases) {
        ASSERT_THAT(save_state(*installation, c.state), IsOk()) << c.name;
        EXPECT_EQ(testing::read_file(state_path()), c.layout) << c.name;
        auto loaded = load_state(*installation);
        ASSERT_THAT(loaded, IsOk()) << c.name;
        EXPECT_EQ(*loaded, c.state) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3)
        << "install.json, state.json and versions, no temporary file";
}

TEST_F(StateFile, NeverWritesAStateThatDoesNotValidate) {
    write_file(state_path(), k_full_layout);
    State state = full_state();
    state.active = state.pending;
    EXPECT_THAT(save_state(*installation, state), FailsWith(std::string(k_pending_invalid)));
    state = full_state();
    state.channel = "other";
    EXPECT_THAT(save_state(*installation, state), FailsWith(std::string(k_state_invalid)));
    EXPECT_EQ(testing::read_file(state_path()), k_full_layout);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 3);
}

TEST_F(StateFile, ReadsOptionalRecordsAndBothForms) {
    const std::string hb = R"("highest":{"version":5,"sha256":")" + k_b + "\"}";
    const std::string pending = R"({"id":[5,")" + k_b + R"("],"nonce":")" + k_n3 + "\"}";
    State highest_only = full_state();
    highest_only.pending.reset();
    highest_only.active.reset();
    highest_only.previous.reset();
    State with_pending = highest_only;
    with_pending.pending = Installed{{5, k_b}, k_n3};
    struct Case {
        std::string name;
        std::string text;
        State expected;
    };
    const Case cases[] = {
        {"records missing", R"({"format":1,"channel":"stable",)" + hb + R"(,"rejected":false})", highest_only},
        {"records null",
         R"({"rejected":false,"pending":null,"previous":null,"active":null,"format":1,"channel":"stable",)" + hb + "}",
         highest_only},
        {"pending only, its id as an array", R"({"format":1,"channel":"stable",)" + hb + R"(,"pending":)" + pending +
                                                 R"(,"rejected":false})",
         with_pending},
        {"array form", "[1,\"stable\",[5,\"" + k_b + "\"],null,null,[[5,\"" + k_b + "\"],\"" + k_n3 + "\"],false]",
         with_pending},
        {"the saved layout", k_full_layout, full_state()},
    };
    for (const auto& c : cases) {
        write_file(state_path(), c.text);
        auto loaded = load_state(*installation);
        ASSERT_THAT(loaded, IsOk()) << c.name;
        EXPECT_EQ(*loaded, c.expected) << c.name;
    }
}

TEST_F(StateFile, RefusesMalformedStateAndLeavesItAlone) {
    const std::string head = R"({"format":1,"channel":"stable","highest":[5,")" + k_b + "\"]";
    // head is 111 bytes: a member after it starts at column 113.
    ASSERT_EQ(head.size(), 111u);
    struct Case {
        std::string name;
        std::string text;
        std::string expected;  // the whole rendered message
    };
    const Case cases[] = {
        {"rejected missing", head + "}", invalid_settings("missing field `rejected` at line 1 column 1")},
        {"an undeclared member", head + R"(,"next":null,"rejected":false})",
         invalid_settings("unknown field `next`, expected one of `format`, `channel`, `highest`, `active`, "
                          "`previous`, `pending`, `rejected` at line 1 column 113")},
        {"pending twice", head + R"(,"pending":null,"pending":null,"rejected":false})",
         invalid_settings("duplicate field `pending` at line 1 column 128")},
        {"array form of six elements", "[1,\"stable\",[5,\"" + k_b + "\"],null,null,null]",
         invalid_settings("invalid length 6, expected struct State with 7 elements at line 1 column 1")},
        {"an Installed of three elements", head + R"(,"active":[[5,"b"],"n",1],"rejected":false})",
         invalid_settings("invalid length 3, expected struct Installed with 2 elements at line 1 column 122")},
        {"a ReleaseId of one element", R"({"format":1,"channel":"stable","highest":[5],"rejected":false})",
         invalid_settings("invalid length 1, expected struct ReleaseId with 2 elements at line 1 column 42")},
        {"rejected as a number", head + R"(,"rejected":0})",
         invalid_settings("invalid type: integer `0`, expected a boolean at line 1 column 124")},
        {"a negative format", R"({"format":-1})", invalid_settings("invalid type: integer `-1`, expected u32 at line 1 column 11")},
        {"a byte-order mark", "\xEF\xBB\xBF" + k_full_layout, invalid_settings("expected value at line 1 column 1")},
        {"a valid record of another channel", R"({"format":1,"channel":"beta","highest":[5,")" + k_b +
                                                  R"("],"rejected":false})",
         std::string(k_state_invalid)},
        {"a valid record whose pending is not highest",
         head + R"(,"pending":{"id":[4,")" + k_a + R"("],"nonce":")" + k_n1 + R"("},"rejected":false})",
         std::string(k_pending_invalid)},
        {"65,537 bytes", k_full_layout + std::string(65'537 - k_full_layout.size(), '\n'), std::string(k_over_limit)},
    };
    for (const auto& c : cases) {
        write_file(state_path(), c.text);
        EXPECT_THAT(load_state(*installation), FailsWith(c.expected)) << c.name;
        EXPECT_EQ(testing::read_file(state_path()), c.text) << c.name;
    }
    write_file(state_path(), k_full_layout + std::string(65'536 - k_full_layout.size(), '\n'));
    EXPECT_THAT(load_state(*installation), IsOk());
    fs::remove(state_path());
    EXPECT_THAT(load_state(*installation), FailsStartingWith("Datei fehlt: " + state_path().string() + ": "));
}

TEST(Activate, MovesCopiesBetweenTheRecords) {
    const Installed old_copy{{3, k_a}, k_n1};
    const Installed older_copy{{2, k_m}, k_n2};
    const Installed new_copy{{5, k_b}, k_n3};
    const Installed new_copy_again{{5, k_b}, k_n2};
    auto state = [](std::optional<Installed> active, std::optional<Installed> previous,
                    std::optional<Installed> pending, bool rejected) {
        State s = full_state();
        s.active = std::move(active);
        s.previous = std::move(previous);
        s.pending = std::move(pending);
        s.rejected = rejected;
        return s;
    };
    struct Case {
        std::string name;
        State before;
        Installed installed;
        Retire retire;
        Reject reject;
        State after;
    };
    const Case cases[] = {
        {"pending confirmed: the old active becomes previous", state(old_copy, older_copy, new_copy, false), new_copy,
         Retire::Active, Reject::UnlessHighest, state(new_copy, old_copy, std::nullopt, false)},
        {"fallback to previous after highest failed", state(old_copy, older_copy, std::nullopt, false), older_copy,
         Retire::Active, Reject::UnlessHighest, state(older_copy, std::nullopt, std::nullopt, true)},
        {"fallback to active: pending dropped, highest rejected", state(old_copy, older_copy, new_copy, false),
         old_copy, Retire::Keep, Reject::UnlessHighest, state(old_copy, older_copy, std::nullopt, true)},
        {"active confirmed again without rejecting", state(old_copy, older_copy, new_copy, false), old_copy,
         Retire::Active, Reject::Never, state(old_copy, older_copy, std::nullopt, false)},
        {"without retiring, the old active is dropped", state(old_copy, older_copy, new_copy, false), new_copy,
         Retire::Keep, Reject::UnlessHighest, state(new_copy, older_copy, std::nullopt, false)},
        {"a copy of the same version does not retire the active",
         state(new_copy, old_copy, std::nullopt, false), new_copy_again, Retire::Active, Reject::UnlessHighest,
         state(new_copy_again, old_copy, std::nullopt, false)},
        {"a lower copy does not retire the active", state(old_copy, std::nullopt, std::nullopt, false), older_copy,
         Retire::Active, Reject::Never, state(older_copy, std::nullopt, std::nullopt, false)},
        {"no active yet", state(std::nullopt, std::nullopt, new_copy, false), new_copy, Retire::Active,
         Reject::UnlessHighest, state(new_copy, std::nullopt, std::nullopt, false)},
        {"a rejection stays when highest starts", state(old_copy, std::nullopt, std::nullopt, true),
         new_copy, Retire::Active, Reject::UnlessHighest, state(new_copy, old_copy, std::nullopt, true)},
        {"another copy of highest is not a rejection", state(new_copy, std::nullopt, std::nullopt, false),
         new_copy_again, Retire::Active, Reject::UnlessHighest, state(new_copy_again, std::nullopt, std::nullopt, false)},
    };
    const Settings settings = settings_with_minimum({2, k_m});
    for (const auto& c : cases) {
        State s = c.before;
        activate(s, c.installed, c.retire, c.reject);
        EXPECT_EQ(s, c.after) << c.name;
        EXPECT_THAT(validate_state(s, settings), IsOk()) << c.name;
    }
}

}  // namespace
}  // namespace kbo
