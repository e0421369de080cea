#include "platform/thread.h"

#include <windows.h>

#include "platform/native.h"
#include "platform/os_error.h"

namespace kbo::platform {

Status set_current_thread_name(std::string_view name) {
    // SetThreadDescription (Windows 10 1607 and later) is looked up at run time: the
    // cross toolchain's headers do not declare it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC proc = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (proc == nullptr) return last_os_error();
    // Through void(*)() so that the compiler accepts the cast between function types.
    const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
    const NativeString wide = utf8_to_native(name);
    const HRESULT hr = set_description(::GetCurrentThread(), wide.c_str());
    if (FAILED(hr)) return os_error(static_cast<int>(HRESULT_CODE(hr)));
    return ok();
}

}  // namespace kbo::platform
