/* The image's load configuration, which mingw-w64's CRT does not bring:
 * lld fills in the Control Flow Guard tables it names, and Windows' loader
 * reads them. Any executable built with -cfguard links it, as its code
 * calls through __guard_check_icall_fptr. */
#include <stddef.h>
#include <stdint.h>

/* Where the loader puts its check of an indirect call's target. Until it
 * does (a Windows without CFG, Wine), every target passes. Read-only once
 * loaded, as Windows' own CRT has it; defined in assembly, where the
 * compiler cannot see its value and call the no-op directly instead. */
__attribute__((used)) void __fastcall tarnivo_no_check(uintptr_t target) { (void)target; }
__asm__(".section .00cfg,\"dr\"\n"
        "\t.globl ___guard_check_icall_fptr\n"
        "\t.p2align 2\n"
        "___guard_check_icall_fptr:\n"
        "\t.long @tarnivo_no_check@4\n"
        "\t.text\n");
extern void(__fastcall* const __guard_check_icall_fptr)(uintptr_t);

/* Defined by lld when it writes the tables (-guard:cf). */
extern void* __guard_fids_table;
extern uint32_t __guard_fids_count;
extern uint32_t __guard_flags;
extern void* __guard_iat_table;
extern uint32_t __guard_iat_count;
extern void* __guard_longjmp_table;
extern uint32_t __guard_longjmp_count;

/* IMAGE_LOAD_CONFIG_DIRECTORY32 to its GuardMemcpyFunctionPointer, laid
 * out by the PE/COFF offsets: mingw-w64's winnt.h stops at SEHandlerCount. */
typedef struct {
  uint32_t Size;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion, MinorVersion;
  uint32_t GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout;
  uint32_t DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold, LockPrefixTable;
  uint32_t MaximumAllocationSize, VirtualMemoryThreshold, ProcessHeapFlags, ProcessAffinityMask;
  uint16_t CSDVersion, DependentLoadFlags;
  uint32_t EditList;
  /* MSVC's /GS cookie, which the loader initialises. The stack protector
   * here is GCC's, whose guard libssp sets at start-up: none is named. */
  uint32_t SecurityCookie;
  /* None: the image installs no SE handler and says so (NO_SEH). */
  uint32_t SEHandlerTable, SEHandlerCount;
  const void* GuardCFCheckFunctionPointer;
  uint32_t GuardCFDispatchFunctionPointer;
  const void* GuardCFFunctionTable;
  const void* GuardCFFunctionCount;
  const void* GuardFlags;
  uint16_t CodeIntegrityFlags, CodeIntegrityCatalog;
  uint32_t CodeIntegrityCatalogOffset, CodeIntegrityReserved;
  const void* GuardAddressTakenIatEntryTable;
  const void* GuardAddressTakenIatEntryCount;
  const void* GuardLongJumpTargetTable;
  const void* GuardLongJumpTargetCount;
  uint32_t DynamicValueRelocTable, CHPEMetadataPointer, GuardRFFailureRoutine;
  uint32_t GuardRFFailureRoutineFunctionPointer, DynamicValueRelocTableOffset;
  uint16_t DynamicValueRelocTableSection, Reserved2;
  uint32_t GuardRFVerifyStackPointerFunctionPointer, HotPatchTableOffset, Reserved3;
  uint32_t EnclaveConfigurationPointer, VolatileMetadataPointer;
  uint32_t GuardEHContinuationTable, GuardEHContinuationCount;
  uint32_t GuardXFGCheckFunctionPointer, GuardXFGDispatchFunctionPointer;
  uint32_t GuardXFGTableDispatchFunctionPointer, CastGuardOsDeterminedFailureMode;
  uint32_t GuardMemcpyFunctionPointer;
} LoadConfig32;

_Static_assert(sizeof(void*) == 4, "a 32-bit image's load configuration");
_Static_assert(offsetof(LoadConfig32, SecurityCookie) == 60, "PE/COFF offsets");
_Static_assert(offsetof(LoadConfig32, GuardCFCheckFunctionPointer) == 72, "PE/COFF offsets");
_Static_assert(offsetof(LoadConfig32, GuardFlags) == 88, "PE/COFF offsets");
_Static_assert(offsetof(LoadConfig32, GuardLongJumpTargetCount) == 116, "PE/COFF offsets");
_Static_assert(offsetof(LoadConfig32, GuardRFVerifyStackPointerFunctionPointer) == 144, "PE/COFF offsets");
_Static_assert(sizeof(LoadConfig32) == 192, "PE/COFF offsets");

/* The name the linker looks for (with the C prefix: __load_config_used). */
const LoadConfig32 _load_config_used = {
    .Size = sizeof(LoadConfig32),
    .GuardCFCheckFunctionPointer = &__guard_check_icall_fptr,
    .GuardCFFunctionTable = &__guard_fids_table,
    .GuardCFFunctionCount = &__guard_fids_count,
    .GuardFlags = &__guard_flags,
    .GuardAddressTakenIatEntryTable = &__guard_iat_table,
    .GuardAddressTakenIatEntryCount = &__guard_iat_count,
    .GuardLongJumpTargetTable = &__guard_longjmp_table,
    .GuardLongJumpTargetCount = &__guard_longjmp_count,
};
