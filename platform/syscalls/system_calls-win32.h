// The Windows calls through which the Win32 side reaches its files, in one
// table that tests fill with stand-ins, as the POSIX side's: any call can
// be made to answer as a real system may. Nothing but tests changes it.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

struct Win32SystemCalls {
  HANDLE(WINAPI* create_file)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* read_file)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* flush_file_buffers)(HANDLE);
  BOOL(WINAPI* close_handle)(HANDLE);
  BOOL(WINAPI* delete_file)(LPCSTR);
  DWORD(WINAPI* get_file_attributes)(LPCSTR);
  DWORD(WINAPI* get_file_type)(HANDLE);
  BOOL(WINAPI* get_file_information)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
  BOOL(WINAPI* set_file_information)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  BOOL(WINAPI* cancel_synchronous_io)(HANDLE);
  BOOL(WINAPI* lock_file)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
  BOOL(WINAPI* move_file)(LPCSTR, LPCSTR, DWORD);
  BOOL(WINAPI* replace_file)(LPCSTR, LPCSTR, LPCSTR, DWORD, LPVOID, LPVOID);
  HANDLE(WINAPI* find_first_file)(LPCSTR, LPWIN32_FIND_DATAA);
  BOOL(WINAPI* find_next_file)(HANDLE, LPWIN32_FIND_DATAA);
  BOOL(WINAPI* find_close)(HANDLE);
  UINT(WINAPI* get_system_directory)(LPSTR, UINT);
  FARPROC(WINAPI* get_proc_address)(HMODULE, LPCSTR);
  BOOL(WINAPI* set_dll_directory)(LPCSTR);
  DWORD(WINAPI* get_security_info)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                   PSECURITY_DESCRIPTOR*);
  DWORD(WINAPI* get_final_path_name)(HANDLE, LPSTR, DWORD, DWORD);
  BOOL(WINAPI* open_process_token)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* get_token_information)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  BOOL(WINAPI* equal_sid)(PSID, PSID);
  BOOL(WINAPI* get_volume_information_by_handle)(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD);
  // ntdll's, Win32's openat: a name relative to an open folder.
  NTSTATUS(NTAPI* nt_create_file)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                  ULONG, ULONG, ULONG, PVOID, ULONG);
  ULONG(NTAPI* nt_status_to_dos_error)(NTSTATUS);
};

// The table in use; its entries start as the system's own.
Win32SystemCalls& SystemCalls();
// The system's own, to put back or to call from a stand-in.
const Win32SystemCalls& RealSystemCalls();
