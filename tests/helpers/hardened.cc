// Built as Tarnivo.exe is (stack protector, Control Flow Guard, the same
// load configuration), to show that the protections act:
//   hardened overflow TEXT  copies TEXT into an 8-byte buffer: a long TEXT
//                           must end in the protector's trap, not at the
//                           address it wrote over the return address;
//   hardened icall          puts a check of its own where the loader puts
//                           CFG's, and prints how many indirect calls it
//                           saw and whether each target was the one called.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Read-only once loaded, but written here as the loader writes it: not
// const to this program, whose compiler would otherwise drop the write.
extern "C" void(__fastcall* __guard_check_icall_fptr)(std::uintptr_t);

namespace {

std::uintptr_t g_expected = 0;
int g_checked = 0, g_matched = 0;

void __fastcall Check(std::uintptr_t target) {
  ++g_checked;
  if (target == g_expected) ++g_matched;
}

__attribute__((noinline)) int Twice(int x) { return 2 * x; }

// Kept from being inlined, so the call through `f` stays indirect.
__attribute__((noinline)) int CallThrough(int (*volatile f)(int), int x) { return f(x); }

__attribute__((noinline)) void Copy(const char* text) {
  char buffer[8];
  std::strcpy(buffer, text);
  // The buffer as the code left it, which the compiler may not skip.
  __asm__ volatile("" : : "r"(buffer) : "memory");
  std::printf("%s\n", buffer);
}

LONG WINAPI ExitWithExceptionCode(EXCEPTION_POINTERS* e) { ExitProcess(e->ExceptionRecord->ExceptionCode); }

}  // namespace

int main(int argc, char** argv) {
  // A crash ends the process at once, its exception code the exit status,
  // with no debugger or box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(ExitWithExceptionCode);
  if (argc == 3 && std::strcmp(argv[1], "overflow") == 0) {
    Copy(argv[2]);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "icall") == 0) {
    DWORD was;
    if (!VirtualProtect(&__guard_check_icall_fptr, sizeof __guard_check_icall_fptr, PAGE_READWRITE, &was)) return 3;
    __guard_check_icall_fptr = &Check;
    g_expected = reinterpret_cast<std::uintptr_t>(&Twice);
    const int result = CallThrough(&Twice, 21);
    std::printf("result %d, checked %d, target %s\n", result, g_checked, g_matched == g_checked ? "right" : "wrong");
    return 0;
  }
  return 2;
}
