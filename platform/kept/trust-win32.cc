#include "platform/kept/trust-win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/fs/error_kind-win32.h"
#include "platform/kept/kept_file_store.h"
#include "platform/syscalls/system_calls-win32.h"
#include "platform/system/system.h"

namespace {

// The process's own user, in `buffer`. ERROR_SUCCESS, or why it could not
// be had.
// What the process's token says of `what`, a SID's worth beside its own
// struct of `size`, into `buffer`.
DWORD TokenInformation(TOKEN_INFORMATION_CLASS what, std::size_t size, std::vector<char>& buffer) {
  HANDLE token = nullptr;
  if (!SystemCalls().open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  buffer.assign(size + SECURITY_MAX_SID_SIZE, 0);
  DWORD needed = 0;
  const bool got = SystemCalls().get_token_information(token, what, buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), &needed);
  const DWORD error = GetLastError();
  SystemCalls().close_handle(token);
  return got ? ERROR_SUCCESS : error;
}

DWORD ProcessUser(std::vector<char>& buffer, PSID& user) {
  if (const DWORD error = TokenInformation(TokenUser, sizeof(TOKEN_USER), buffer); error != ERROR_SUCCESS) {
    return error;
  }
  user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return ERROR_SUCCESS;
}

// Whom a kept file and its folder may belong to, and who may change them:
// the Administrators, the system, TrustedInstaller and the process's own
// user, `user`.
bool Trusted(PSID sid, PSID user) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  if (SystemCalls().equal_sid(sid, user)) return true;
  // NT SERVICE\TrustedInstaller, S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (!AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885u, 3418522649u, 1831038044u,
                                1853292631u, 2271478464u, 0, 0, &installer)) {
    return false;
  }
  const bool is_installer = SystemCalls().equal_sid(sid, installer) != FALSE;
  FreeSid(installer);
  return is_installer;
}

// Whether `dacl` lets anyone but the trusted have any of `rights`: an
// allowed entry that applies to the object itself (inherit-only ones, as
// Program Files' CREATOR OWNER, do not). A null DACL allows everything;
// an allowed entry of a kind whose SID this does not read, too.
bool OthersMay(PACL dacl, ACCESS_MASK rights, PSID user) {
  if (dacl == nullptr) return true;
  rights |= GENERIC_ALL | GENERIC_WRITE;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) != 0 &&
            !Trusted(reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart)), user)) {
          return true;
        }
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        return true;
      default:
        break;  // denying, auditing: takes nothing away from this look
    }
  }
  return false;
}

// Whether any entry of `dacl` came from a folder above.
bool InheritsAny(PACL dacl) {
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || (static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) return true;
  }
  return false;
}

}  // namespace

DWORD WhoMayChange(HANDLE handle, ACCESS_MASK rights, const char*& refused, bool own_access) {
  refused = nullptr;
  std::vector<char> buffer;
  PSID user = nullptr;
  if (const DWORD error = ProcessUser(buffer, user); error != ERROR_SUCCESS) return error;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = SystemCalls().get_security_info(
      handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
      nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  if (!Trusted(owner, user)) {
    refused = kOwnedByAnotherUser;
  } else if (OthersMay(dacl, rights, user)) {
    refused = kWritableByOtherUsers;
  } else if (own_access && InheritsAny(dacl)) {
    refused = "given its access by its folder, where a kept file has its own";
  }
  LocalFree(descriptor);
  return ERROR_SUCCESS;
}

namespace {

// Whether the process runs at high integrity or above (elevated, or as the
// system), which may label what it makes so.
DWORD RunsAtHighIntegrity(bool& high) {
  std::vector<char> buffer;
  if (const DWORD error = TokenInformation(TokenIntegrityLevel, sizeof(TOKEN_MANDATORY_LABEL), buffer);
      error != ERROR_SUCCESS) {
    return error;
  }
  const PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
  high = IsValidSid(label) && *GetSidSubAuthorityCount(label) > 0 &&
         *GetSidSubAuthority(label, *GetSidSubAuthorityCount(label) - 1u) >= SECURITY_MANDATORY_HIGH_RID;
  return ERROR_SUCCESS;
}

}  // namespace

void MakeOwnSecurity(OwnSecurity& security, const std::string& path) {
  // Owned by the Administrators, which an elevated administrator's token
  // and the system's both hold as their owner: a user of the same name at
  // medium integrity, outside the group there, may not change it.
  std::string sddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  bool high = false;
  if (const DWORD error = RunsAtHighIntegrity(high); error != ERROR_SUCCESS) FailWithSystemError(path, error);
  // Nothing of lower integrity writes to it, whatever a DACL would allow.
  if (high) sddl += "S:(ML;;NW;;;HI)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &security.descriptor,
                                                            nullptr)) {
    FailWithSystemError(path);
  }
}

std::string ReachedElsewhere(HANDLE file, const std::string& path) {
  char buffer[4 * MAX_PATH];
  const DWORD length =
      SystemCalls().get_final_path_name(file, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof buffer) {
    FailWithSystemError(path, length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
  }
  const std::string reached(buffer, length);
  std::string asked = "\\\\?\\" + path;
  std::string found = reached;
  UpperCase(found.data(), found.size());
  UpperCase(asked.data(), asked.size());
  return found == asked ? std::string() : reached;
}
