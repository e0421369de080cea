// The judgement of a folder's owner and access list, on descriptors written in the
// system's own descriptor language (SDDL), and the descriptors this program creates with.
#include "platform/security_win.h"

#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace kbo::platform {
namespace {

constexpr const char* k_user = "S-1-5-21-1-2-3-1001";
constexpr const char* k_other_user = "S-1-5-21-1-2-3-1002";
constexpr const char* k_trusted_installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// `text` (ASCII) with every {user}, {other} and {ti} replaced by its SID.
std::wstring sddl(std::string text) {
    const std::pair<std::string, const char*> names[] = {
        {"{user}", k_user}, {"{other}", k_other_user}, {"{ti}", k_trusted_installer}};
    for (const auto& [name, sid] : names)
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), sid);
    return std::wstring(text.begin(), text.end());
}

// A descriptor made from SDDL, freed when it goes away.
class Descriptor {
public:
    explicit Descriptor(const std::wstring& text) {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &m_descriptor,
                                                                    nullptr))
            m_descriptor = nullptr;
    }
    ~Descriptor() { ::LocalFree(m_descriptor); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    bool ok() const { return m_descriptor != nullptr; }
    PSID owner() const {
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        return ::GetSecurityDescriptorOwner(m_descriptor, &owner, &defaulted) ? owner : nullptr;
    }
    // None for a descriptor without an access list and for a NULL access list.
    const ACL* dacl() const { return dacl_of(m_descriptor); }
    static const ACL* dacl_of(PSECURITY_DESCRIPTOR descriptor) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        return ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present ? dacl : nullptr;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

struct Sid {
    PSID sid = nullptr;
    explicit Sid(const char* text) { (void)::ConvertStringSidToSidW(sddl(text).c_str(), &sid); }
    ~Sid() { ::LocalFree(sid); }
};

TEST(LetsOthersChange, JudgesOwnerAndAccessList) {
    struct Case {
        const char* name;
        const char* descriptor;
        bool others;
    };
    const Case cases[] = {
        {"the folder this program makes",
         "O:{user}D:P(A;OICI;FA;;;{user})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},
        {"a folder in the user's profile", "O:{user}D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;{user})", false},
        {"owned by Administrators", "O:BAD:(A;;FA;;;BA)", false},
        {"owned by SYSTEM", "O:SYD:(A;;FA;;;SY)", false},
        // What an installer leaves below C:\Program Files.
        {"below Program Files",
         "O:BAD:(A;ID;FA;;;{ti})(A;CIIOID;GA;;;{ti})(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)"
         "(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)",
         false},
        {"owned by another user", "O:{other}D:(A;;FA;;;{user})", true},
        {"owned by nobody", "D:(A;;FA;;;{user})", true},
        // GetSecurityInfo gives no list both for a descriptor without one and for a NULL
        // list: everyone has every right.
        {"no access list", "O:{user}", true},
        {"an empty access list", "O:{user}D:", false},
        // A folder made directly under C:\ inherits modify rights for every signed-in user.
        {"made directly under C:\\",
         "O:{user}D:(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
         "(A;OICIIOID;SDGXGWGR;;;AU)",
         true},
        {"another user may write", "O:{user}D:(A;;FA;;;{user})(A;;0x1301bf;;;{other})", true},
        {"Users may add folders", "O:{user}D:(A;;FA;;;{user})(A;;0x4;;;BU)", true},
        {"everyone may read", "O:{user}D:(A;;FA;;;{user})(A;;0x1200a9;;;WD)", false},
        // Attributes and extended attributes change no entry of the folder.
        {"everyone may write attributes", "O:{user}D:(A;;0x100110;;;WD)", false},
        {"everyone's entry is inherit-only", "O:{user}D:(A;;FA;;;{user})(A;OICIIO;FA;;;WD)", false},
        {"CREATOR OWNER, CREATOR GROUP and OWNER RIGHTS", "O:{user}D:(A;;FA;;;CO)(A;;FA;;;CG)(A;;FA;;;OW)", false},
        // Deny entries are passed over: they only ever take rights away, and what they
        // take depends on their order and on the groups of whoever asks.
        {"everyone denied and allowed", "O:{user}D:(D;;FA;;;WD)(A;;FA;;;WD)", true},
        {"everyone denied only", "O:{user}D:(A;;FA;;;{user})(D;;FA;;;WD)", false},
    };
    const Sid user(k_user);
    ASSERT_NE(user.sid, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Descriptor descriptor(sddl(c.descriptor));
        ASSERT_TRUE(descriptor.ok());
        EXPECT_EQ(lets_others_change(descriptor.owner(), descriptor.dacl(), user.sid), c.others);
    }
}

TEST(LetsOthersChange, EachRightThatChangesEntriesCounts) {
    const Sid user(k_user);
    ASSERT_NE(user.sid, nullptr);
    // FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, FILE_DELETE_CHILD, DELETE, WRITE_DAC,
    // WRITE_OWNER, MAXIMUM_ALLOWED, GENERIC_ALL, GENERIC_WRITE.
    for (const char* right : {"0x2", "0x4", "0x40", "SD", "WD", "WO", "0x2000000", "GA", "GW"}) {
        SCOPED_TRACE(right);
        const Descriptor descriptor(sddl(std::string("O:{user}D:(A;;FA;;;{user})(A;;") + right + ";;;AU)"));
        ASSERT_TRUE(descriptor.ok());
        EXPECT_TRUE(lets_others_change(descriptor.owner(), descriptor.dacl(), user.sid));
    }
}

// A folder above an installation: the entry on the way must not be deletable by anyone
// else, and its folder must not let anyone else delete children. Adding entries (every
// user may add to the drive's root folder) is harmless there, and so are its entries that
// only the folders below inherit.
TEST(LetsOthersHave, RenameRightsOnTheWayDown) {
    struct Case {
        const char* name;
        const char* descriptor;
        ACCESS_MASK rights;
        bool others;
    };
    const Case cases[] = {
        {"C:\\ as Windows sets it up, as the folder",
         "O:{ti}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
         k_child_rename_rights, false},
        {"everyone deletes children", "O:{user}D:(A;;FA;;;{user})(A;;0x40;;;WD)", k_child_rename_rights, true},
        {"everyone deletes the entry itself", "O:{user}D:(A;;FA;;;{user})(A;;SD;;;WD)", k_entry_rename_rights, true},
        {"another user changes the access list", "O:{user}D:(A;;FA;;;{user})(A;;WD;;;{other})", k_entry_rename_rights, true},
        {"deleting the entry is no right on its children", "O:{user}D:(A;;FA;;;{user})(A;;SD;;;WD)",
         k_child_rename_rights, false},
        {"owned by another user", "O:{other}D:(A;;FA;;;{user})", k_entry_rename_rights, true},
        {"everyone adds files and folders", "O:{user}D:(A;;FA;;;{user})(A;;0x6;;;WD)", k_child_rename_rights, false},
    };
    const Sid user(k_user);
    ASSERT_NE(user.sid, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Descriptor descriptor(sddl(c.descriptor));
        ASSERT_TRUE(descriptor.ok());
        EXPECT_EQ(lets_others_have(descriptor.owner(), descriptor.dacl(), user.sid, c.rights), c.others);
    }
}

// Allow entries of the other kinds, written byte by byte (the descriptor language of
// wine knows neither). A callback entry names its trustee where a plain one does; an
// object entry (they belong to directory objects, not files) names one the judgement does
// not read, and counts as someone else's when it grants a right that changes entries.
TEST(LetsOthersChange, OtherKindsOfAllowEntry) {
    struct Case {
        const char* name;
        BYTE type;
        const char* trustee;
        ACCESS_MASK rights;
        bool others;
    };
    const Case cases[] = {
        {"callback entry, everyone adds files", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "WD", FILE_ADD_FILE, true},
        {"callback entry, the user adds files", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, k_user, FILE_ADD_FILE, false},
        {"object entry, the user adds files", ACCESS_ALLOWED_OBJECT_ACE_TYPE, k_user, FILE_ADD_FILE, true},
        {"object entry, everyone reads", ACCESS_ALLOWED_OBJECT_ACE_TYPE, "WD", FILE_GENERIC_READ, false},
    };
    const Sid user(k_user);
    ASSERT_NE(user.sid, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sid trustee(c.trustee);
        ASSERT_NE(trustee.sid, nullptr);
        // Header, mask, then for an object entry its flags (no object types here), then
        // the SID.
        const bool object = c.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
        const size_t sid_at = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + (object ? sizeof(DWORD) : 0);
        const DWORD sid_length = ::GetLengthSid(trustee.sid);
        std::vector<unsigned char> entry(sid_at + sid_length);
        ASSERT_TRUE(::CopySid(sid_length, entry.data() + sid_at, trustee.sid));
        const ACE_HEADER header{c.type, 0, static_cast<WORD>(entry.size())};
        std::memcpy(entry.data(), &header, sizeof header);
        std::memcpy(entry.data() + sizeof header, &c.rights, sizeof c.rights);
        std::vector<DWORD> storage(64);
        const PACL acl = reinterpret_cast<PACL>(storage.data());
        ASSERT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(storage.size() * sizeof(DWORD)), ACL_REVISION_DS));
        ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size())));
        EXPECT_EQ(lets_others_change(user.sid, acl, user.sid), c.others);
    }
}

// Everything created below an installation folder inherits its entries, and none of them
// lets anyone else change a folder; a secret key file's list names the user alone.
TEST(OwnDescriptor, InstallationFolderPassesAndIsInherited) {
    auto user = CurrentUser::get();
    ASSERT_THAT(user, IsOk());
    for (const Audience audience : {Audience::InstallationFolder, Audience::UserAlone}) {
        const bool folder = audience == Audience::InstallationFolder;
        SCOPED_TRACE(folder ? "installation folder" : "user alone");
        auto made = OwnDescriptor::make(audience);
        ASSERT_THAT(made, IsOk());
        const PSECURITY_DESCRIPTOR descriptor = made->attributes().lpSecurityDescriptor;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        const ACL* dacl = Descriptor::dacl_of(descriptor);
        ASSERT_NE(dacl, nullptr);
        EXPECT_FALSE(lets_others_change(user->sid(), dacl, user->sid()));
        ASSERT_EQ(dacl->AceCount, folder ? 4u : 1u);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            ASSERT_TRUE(::GetAce(const_cast<ACL*>(dacl), i, &entry));
            const BYTE flags = static_cast<const ACE_HEADER*>(entry)->AceFlags;
            EXPECT_EQ(flags, folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0) << i;
        }
    }
}

}  // namespace
}  // namespace kbo::platform
