#include "platform/private_file.h"

#include <windows.h>

#include <vector>

#include "platform/os_error.h"

namespace kbo::platform {

namespace {

// The token's user as the buffer that GetTokenInformation fills (a TOKEN_USER).
Result<std::vector<unsigned char>> current_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last_os_error();
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!got) return os_error(static_cast<int>(error));
    return user;
}

}  // namespace

Result<File> create_new_private(const std::filesystem::path& path) {
    KBO_TRY_ASSIGN(const std::vector<unsigned char> user, current_user());
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    // One entry: the user has full access, and nobody else has any. The list is
    // protected, so that no entry of the folder's is inherited.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    std::vector<DWORD> acl_storage((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
    const PACL acl = reinterpret_cast<PACL>(acl_storage.data());
    SECURITY_DESCRIPTOR descriptor{};
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) || !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return last_os_error();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    // CREATE_NEW fails on any existing name, a link included; nobody else opens the file
    // while it is written.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    return File::adopt(reinterpret_cast<NativeHandle>(h));
}

}  // namespace kbo::platform
