#include "platform/syscalls/system_calls-win32.h"

namespace {

// ntdll's own calls, which no import library of the program names.
template <typename Call>
Call FromNtdll(Call, const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

// Filled by member: calls of one signature cannot change places unseen.
Win32SystemCalls SystemsOwn() {
  Win32SystemCalls calls = {};
  calls.create_file = CreateFileA;
  calls.read_file = ReadFile;
  calls.write_file = WriteFile;
  calls.flush_file_buffers = FlushFileBuffers;
  calls.close_handle = CloseHandle;
  calls.delete_file = DeleteFileA;
  calls.get_file_attributes = GetFileAttributesA;
  calls.get_file_type = GetFileType;
  calls.get_file_information = GetFileInformationByHandle;
  calls.set_file_information = SetFileInformationByHandle;
  calls.cancel_synchronous_io = CancelSynchronousIo;
  calls.lock_file = LockFileEx;
  calls.move_file = MoveFileExA;
  calls.replace_file = ReplaceFileA;
  calls.find_first_file = FindFirstFileA;
  calls.find_next_file = FindNextFileA;
  calls.find_close = FindClose;
  calls.get_system_directory = GetSystemDirectoryA;
  calls.get_proc_address = GetProcAddress;
  calls.set_dll_directory = SetDllDirectoryA;
  calls.get_security_info = GetSecurityInfo;
  calls.get_final_path_name = GetFinalPathNameByHandleA;
  calls.open_process_token = OpenProcessToken;
  calls.get_token_information = GetTokenInformation;
  calls.equal_sid = EqualSid;
  calls.get_volume_information_by_handle = GetVolumeInformationByHandleW;
  calls.nt_create_file = FromNtdll(calls.nt_create_file, "NtCreateFile");
  calls.nt_status_to_dos_error = FromNtdll(calls.nt_status_to_dos_error, "RtlNtStatusToDosError");
  return calls;
}

}  // namespace

// Made on first use: the DLL search is restricted at start-up, before
// other files' tables may have been filled.
Win32SystemCalls& SystemCalls() {
  static Win32SystemCalls calls = RealSystemCalls();
  return calls;
}

const Win32SystemCalls& RealSystemCalls() {
  static const Win32SystemCalls real = SystemsOwn();
  return real;
}
