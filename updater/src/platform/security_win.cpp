#include "platform/security_win.h"

#include <cstring>
#include <iterator>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {

// Rights that change which entries a folder holds, or who may change them. The generic
// rights and MAXIMUM_ALLOWED stand for all of these when they appear in an entry.
constexpr ACCESS_MASK k_change_rights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// What everyone else may do in an installation folder: read and list, as mode 0755 lets
// others on POSIX.
constexpr ACCESS_MASK k_read_and_list = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

// A well-known SID in storage of its own.
struct KnownSid {
    alignas(DWORD) unsigned char bytes[SECURITY_MAX_SID_SIZE];
    PSID sid() { return bytes; }
};

Result<KnownSid> known_sid(WELL_KNOWN_SID_TYPE type) {
    KnownSid known{};
    DWORD size = sizeof(known.bytes);
    if (!::CreateWellKnownSid(type, nullptr, known.bytes, &size)) return last_os_error();
    return known;
}

// NT SERVICE\TrustedInstaller, which owns and services the system's own files; it has no
// WELL_KNOWN_SID_TYPE, only its fixed value S-1-5-80-956008885-3418522649-1831038044-
// 1853292631-2271478464.
bool is_trusted_installer(PSID sid) {
    constexpr DWORD k_parts[] = {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
    constexpr SID_IDENTIFIER_AUTHORITY k_nt = SECURITY_NT_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
    if (std::memcmp(authority, &k_nt, sizeof k_nt) != 0) return false;
    if (*::GetSidSubAuthorityCount(sid) != std::size(k_parts)) return false;
    for (DWORD i = 0; i < std::size(k_parts); ++i)
        if (*::GetSidSubAuthority(sid, i) != k_parts[i]) return false;
    return true;
}

bool is_trusted(PSID sid, PSID user) {
    return ::IsValidSid(sid) && (::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
                                 ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_trusted_installer(sid));
}

// CREATOR OWNER and CREATOR GROUP are templates that inheritance replaces with the
// creator; on the folder itself they match nobody. OWNER RIGHTS grants to the folder's
// owner, who has already been judged.
bool matches_nobody_else(PSID sid) {
    return ::IsWellKnownSid(sid, WinCreatorOwnerSid) || ::IsWellKnownSid(sid, WinCreatorGroupSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

bool is_deny_entry(BYTE type) {
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

}  // namespace

Result<CurrentUser> CurrentUser::get() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last_os_error();
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!got) return os_error(static_cast<int>(error));
    return CurrentUser(std::move(user));
}

bool lets_others_change(PSID owner, const ACL* dacl, PSID user) {
    return lets_others_have(owner, dacl, user, k_change_rights);
}

bool lets_others_have(PSID owner, const ACL* dacl, PSID user, ACCESS_MASK rights) {
    // The owner may always rewrite the access list.
    if (owner == nullptr || !is_trusted(owner, user)) return true;
    if (dacl == nullptr) return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (is_deny_entry(header->AceType)) continue;
        // Every kind of entry keeps its access mask right after the header.
        const ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask;
        if ((mask & rights) == 0) continue;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            // Both keep the SID right after the mask.
            const PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(entry)->SidStart);
            if (is_trusted(sid, user) || matches_nobody_else(sid)) continue;
        }
        // Any other allow entry (object entries, kinds this code does not know) names a
        // trustee it cannot judge: it counts as someone else.
        return true;
    }
    return false;
}

Result<OwnDescriptor> OwnDescriptor::make(Audience audience) {
    KBO_TRY_ASSIGN(const CurrentUser user, CurrentUser::get());
    struct Grant {
        PSID sid;
        ACCESS_MASK rights;
    };
    std::vector<Grant> grants = {{user.sid(), FILE_ALL_ACCESS}};
    KnownSid system{}, administrators{}, users{};
    DWORD inheritance = 0;
    if (audience == Audience::InstallationFolder) {
        KBO_TRY_ASSIGN(system, known_sid(WinLocalSystemSid));
        KBO_TRY_ASSIGN(administrators, known_sid(WinBuiltinAdministratorsSid));
        KBO_TRY_ASSIGN(users, known_sid(WinBuiltinUsersSid));
        grants.push_back({system.sid(), FILE_ALL_ACCESS});
        grants.push_back({administrators.sid(), FILE_ALL_ACCESS});
        grants.push_back({users.sid(), k_read_and_list});
        inheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    }
    DWORD acl_size = sizeof(ACL);
    for (const Grant& grant : grants) acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(grant.sid);
    OwnDescriptor own;
    own.m_acl.resize((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
    own.m_descriptor = std::make_unique<SECURITY_DESCRIPTOR>();
    const PACL acl = reinterpret_cast<PACL>(own.m_acl.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return last_os_error();
    for (const Grant& grant : grants)
        if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, grant.rights, grant.sid)) return last_os_error();
    // Protected: no entry of the parent's folder is inherited, so an installation under
    // C:\ does not take the write access every user has there.
    if (!::InitializeSecurityDescriptor(own.m_descriptor.get(), SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(own.m_descriptor.get(), TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(own.m_descriptor.get(), SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return last_os_error();
    return own;
}

}  // namespace kbo::platform
