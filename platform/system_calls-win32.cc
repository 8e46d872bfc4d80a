#include "platform/system_calls-win32.h"

namespace {

const Win32SystemCalls kReal = {
    CreateFileA,  ReadFile,   WriteFile,   FlushFileBuffers, CloseHandle, DeleteFileA, GetFileAttributesA,
    GetFileType, GetFileInformationByHandle, SetFileInformationByHandle, LockFileEx, MoveFileExA, ReplaceFileA,
};

}  // namespace

Win32SystemCalls g_system_calls = kReal;

const Win32SystemCalls& RealSystemCalls() { return kReal; }
