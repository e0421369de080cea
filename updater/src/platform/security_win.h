#pragma once
// Windows security descriptors: who the current user is, the access lists this program
// gives what it creates, and the judgement of a folder's owner and access list. Only
// the Windows platform code includes this header.

#include <windows.h>

#include <memory>
#include <vector>

#include "common/error.h"

namespace kbo::platform {

// The process token's user as the buffer that GetTokenInformation fills (a TOKEN_USER).
class CurrentUser {
public:
    static Result<CurrentUser> get();
    PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(m_buffer.data())->User.Sid; }

private:
    explicit CurrentUser(std::vector<unsigned char> buffer) : m_buffer(std::move(buffer)) {}
    std::vector<unsigned char> m_buffer;
};

// Whether a folder with this owner and access list can have its entries, or who may
// change them, changed by anyone but `user`, SYSTEM, the Administrators group and the
// system's installer service (TrustedInstaller). A missing owner or a missing (NULL)
// access list counts as open to everyone. Only allow entries that apply to the folder
// itself (not inherit-only) count; deny entries only ever take rights away.
bool lets_others_change(PSID owner, const ACL* dacl, PSID user);

// Rights on a folder on the way to an installation with which someone could rename it or
// remove it, or give themselves that right.
inline constexpr ACCESS_MASK k_entry_rename_rights = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
// The same on the folder that holds it.
inline constexpr ACCESS_MASK k_child_rename_rights =
    FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

// Rights on a file with which someone could change its content, replace it, or give
// themselves that right.
inline constexpr ACCESS_MASK k_file_change_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                                    WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// Whether anyone but the trusted ones of lets_others_change owns the entry or holds one of
// `rights` on it, judged as lets_others_change judges the folder's rights.
bool lets_others_have(PSID owner, const ACL* dacl, PSID user, ACCESS_MASK rights);

// Who gets what in an access list this program makes.
enum class Audience {
    // The current user alone, nothing inherited below (a secret key file).
    UserAlone,
    // The current user, SYSTEM and Administrators with every right, everyone else may
    // read and list; inherited by everything created below (an installation folder).
    InstallationFolder,
};

// A security descriptor with a protected access list (no entry of the parent's is
// inherited), for the SECURITY_ATTRIBUTES of a create call. Move-only: the descriptor
// points into storage of its own.
class OwnDescriptor {
public:
    static Result<OwnDescriptor> make(Audience audience);
    OwnDescriptor(OwnDescriptor&&) noexcept = default;
    OwnDescriptor& operator=(OwnDescriptor&&) noexcept = default;
    OwnDescriptor(const OwnDescriptor&) = delete;
    OwnDescriptor& operator=(const OwnDescriptor&) = delete;

    // Attributes for CreateFileW or CreateDirectoryW; valid while this object lives.
    SECURITY_ATTRIBUTES attributes() { return {sizeof(SECURITY_ATTRIBUTES), m_descriptor.get(), FALSE}; }

private:
    OwnDescriptor() = default;
    std::vector<DWORD> m_acl;
    std::unique_ptr<SECURITY_DESCRIPTOR> m_descriptor;
};

}  // namespace kbo::platform
