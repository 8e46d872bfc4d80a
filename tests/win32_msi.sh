#!/usr/bin/env bash
# The example MSI package, built with wixl and installed silently with
# msiexec under Wine: it installs Tarnivo.exe and makes the entry; with the
# services file held longer than Tarnivo waits, the installation fails and
# is rolled back; removing it takes the entry out again.
# win32_msi.sh TARNIVO_EXE HOLD_FILE_EXE SERVENT_EXE PREFIX_DIR
set -u
exe=$1 hold=$2 servent=$3 prefix=$4
# A fresh prefix: one that a product of an earlier package stayed installed
# in would keep Tarnivo.exe, whose component they share, on removal.
rm -rf "$prefix"
# shellcheck source=harness/wine_prefix.sh
. "$(dirname "$0")/harness/wine_prefix.sh"
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
for tool in wixl msiinfo msibuild; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (run tests/install_deps.sh)"; exit 1; }
done
wineserver -p >/dev/null 2>&1
src=$(cd "$(dirname "$0")/.." && pwd)

# As the documentation builds it: build.sh, from another folder.
(cd "$work" && "$src/examples/msi/build.sh" "$exe" 1.0.0 "$prefix/drive_c/kassa-1.0.0.msi" &&
  "$src/examples/msi/build.sh" "$exe" 1.1.0 "$prefix/drive_c/kassa-1.1.0.msi")
check "package: built, 1.0.0 and 1.1.0" 0 "$?"

# Whether the package is installed.
installed() { [ -f "$prefix/drive_c/Program Files (x86)/Kassa/Tarnivo.exe" ] && echo yes || echo no; }
# The lines a transaction keeps, where it left them.
kept_left() { ls "$prefix/drive_c/Program Files (x86)" | grep -i 'kassa.services.kept'; }
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tarnivo'
event_source() { wine reg query "$source_key" 2>/dev/null | tr -d '\r' | awk 'NF >= 3 { $1 = $1; print }'; }
# The products Windows Installer has registered.
products() { wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null |
  tr -d '\r' | grep -c 'ProductName *REG_SZ *Kassa$'; }
entry() { grep -ai '^kassa' "$etc/services" | tr -d '\r' | tr '\n' '|'; }
# A copy of PACKAGE that fails in a deferred action of its own after
# Tarnivo's, at SEQUENCE where CONDITION holds, as any later step of a real
# package may: failing PACKAGE SEQUENCE CONDITION (sets failing_msi).
failing() {
  failing_msi=failing-$2.msi
  cp "$prefix/drive_c/$1" "$prefix/drive_c/$failing_msi"
  msibuild "$prefix/drive_c/$failing_msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailLater', 3106, 'TARGETDIR', 'cmd.exe /c exit 1')" &&
    msibuild "$prefix/drive_c/$failing_msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailLater', '$3', $2)"
}
with_line_before() {  # the prefix's file, with LINE (printf's escapes) appended, or none
  reset_services
  [ -z "$1" ] || printf "$1" >> "$etc/services"
  cp "$etc/services" "$work/before"
}
same_as_before() { cmp -s "$work/before" "$etc/services" && echo same; }

case_package_tables() {
  # What Wine cannot show: the action runs elevated, in the script, its
  # failure counts, and it runs the package's own copy of Tarnivo.exe,
  # never the installed one, which others may have replaced in a folder
  # the deployment chose. Type 3074 is 2 (an exe from the Binary table) +
  # 1024 (deferred) + 2048 (not impersonated), without 64 (ignore the exit
  # code).
  table() { msiinfo export "$prefix/drive_c/kassa-1.0.0.msi" "$1" | tr -d '\r'; }
  action() { table CustomAction | awk -F'\t' -v a="$1" '$1 == a { print $1, $2, $3, $4 }'; }
  sequence() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
  between() {  # between FIRST ACTION LAST: yes where ACTION is sequenced between the two
    [ "$(sequence "$1")" -lt "$(sequence "$2")" ] && [ "$(sequence "$2")" -lt "$(sequence "$3")" ] && echo yes
  }
  kept='"[ProgramFilesFolder]Kassa.services.kept"'
  check "package: the action keeps the lines, then gives the port, deferred, as the system, its exit code checked" \
    "SetKassaPort 3074 TarnivoBin /keep $kept Kassa \"[KASSAPORT]\"" "$(action SetKassaPort)"
  check "package: the action runs after InstallFiles and before InstallFinalize" yes \
    "$(between InstallFiles SetKassaPort InstallFinalize)"
  # The removal's: 3074 + 64, its exit code ignored.
  check "package: the removal runs Tarnivo.exe deferred, as the system, its exit code ignored" \
    "RemoveKassaPort 3138 TarnivoBin /keep $kept /remove Kassa" "$(action RemoveKassaPort)"
  # No Tarnivo action names an installed file.
  check "package: no action runs the installed Tarnivo.exe" "" \
    "$(table CustomAction | awk -F'\t' '$3 == "TarnivoExe" { print $1 }')"
  check "package: the removal runs after InstallInitialize and before RemoveFiles" yes \
    "$(between InstallInitialize RemoveKassaPort RemoveFiles)"
  check "package: the removal only on a full removal, not on an upgrade" \
    '(REMOVE~="ALL") AND (NOT UPGRADINGPRODUCTCODE)' \
    "$(table InstallExecuteSequence | awk -F'\t' '$1 == "RemoveKassaPort" { print $2 }')"
  # 3394: 2 (an exe from the Binary table) + 64 + 256 (rollback) + 1024 +
  # 2048; 3650 the same with 512 (commit) for 256. Each rollback before the
  # action it undoes, each commit after it.
  for what in KassaPort RemoveKassaPort; do
    check "package: the rollback of ${what#Remove} from the Binary table, before it" \
      "RollBack$what 3394 TarnivoBin /restore $kept Kassa yes" \
      "$(action "RollBack$what") $([ "$(sequence "RollBack$what")" -lt "$(sequence "${what/#KassaPort/SetKassaPort}")" ] && echo yes)"
    check "package: its commit from the Binary table, after it" \
      "Commit$what 3650 TarnivoBin /discard $kept Kassa yes" \
      "$(action "Commit$what") $([ "$(sequence "Commit$what")" -gt "$(sequence "${what/#KassaPort/SetKassaPort}")" ] && echo yes)"
  done
  check "package: the Binary table holds Tarnivo.exe" TarnivoBin "$(table Binary | awk -F'\t' 'NR > 3 { print $1 }')"
  check "package: an upgrade removes the old product before the new one's change" yes \
    "$(between InstallValidate RemoveExistingProducts InstallInitialize)"
  check "package: KASSAPORT no secure property, which a standard user could set on a repair" no \
    "$(table Property | awk -F'\t' '$1 == "SecureCustomProperties"' | grep -q '\bKASSAPORT\b' && echo yes || echo no)"
}

case_install_and_remove() {
  reset_services
  start=$(date +%s%N)
  wine msiexec /i 'C:\kassa-1.0.0.msi' /qn
  status=$?
  echo "installing took $(elapsed_ms "$start") ms"
  check "install: status" 0 "$status"
  check "install: Tarnivo.exe installed" yes "$(installed)"
  check "install: entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"

  check "install: the entry resolved" 4711 "$(wine "$servent" Kassa | tr -d '\r')"
  check "install: Tarnivo's event source registered, with the installed program" \
    "$(printf 'EventMessageFile REG_SZ C:\\Program Files (x86)\\Kassa\\Tarnivo.exe\nTypesSupported REG_DWORD 0x7')" \
    "$(event_source)"

  wine msiexec /x 'C:\kassa-1.0.0.msi' /qn
  check "remove: status" 0 "$?"
  check "remove: Tarnivo.exe removed" no "$(installed)"
  check "remove: the services file as before the installation" same "$(cmp -s "$orig" "$etc/services" && echo same)"
  check "remove: the entry no longer resolved" "" "$(wine "$servent" Kassa | tr -d '\r')"
  check "remove: the event source gone" 1 "$(wine reg query "$source_key" >/dev/null 2>&1; echo "$?")"
}

case_upgrade() {
  # An upgrade: one product, Kassa's entry; its removal takes it out.
  with_line_before ''
  wine msiexec /i 'C:\kassa-1.0.0.msi' /qn
  wine msiexec /i 'C:\kassa-1.1.0.msi' /qn
  check "upgrade 1.0.0 to 1.1.0: status, one product, the entry" "0 1 Kassa 4711/TCP|" "$? $(products) $(entry)"
  check "upgrade: no kept lines left" "" "$(kept_left)"
  wine msiexec /x 'C:\kassa-1.1.0.msi' /qn
  check "upgrade, then removing 1.1.0: no product, no entry, the file as before" "0 0  same" \
    "$? $(products) $(entry) $(same_as_before)"
}

case_port_at_deployment() {
  # The port at deployment; one Tarnivo refuses fails the installation.
  with_line_before ''
  wine msiexec /i 'C:\kassa-1.0.0.msi' KASSAPORT=4712 /qn
  check "KASSAPORT=4712: status, the entry" "0 Kassa 4712/TCP|" "$? $(entry)"
  # A repair gives the port again after a hand changed it: the deployed
  # one, remembered, where the repair names none (as Intune and
  # Configuration Manager repair).
  sed -i 's/^Kassa 4712\/TCP/Kassa 9999\/TCP/' "$etc/services"
  wine msiexec /i 'C:\kassa-1.0.0.msi' REINSTALL=ALL REINSTALLMODE=omus /qn
  check "repair without KASSAPORT: status, the deployed port again" "0 Kassa 4712/TCP|" "$? $(entry)"
  # The upgrade keeps it too; a port an administrator names still wins.
  wine msiexec /i 'C:\kassa-1.1.0.msi' /qn
  check "upgrade without KASSAPORT: status, the deployed port" "0 Kassa 4712/TCP|" "$? $(entry)"
  wine msiexec /i 'C:\kassa-1.1.0.msi' REINSTALL=ALL REINSTALLMODE=omus KASSAPORT=4713 /qn
  check "repair with KASSAPORT=4713: status, that port" "0 Kassa 4713/TCP|" "$? $(entry)"
  wine msiexec /i 'C:\kassa-1.1.0.msi' REINSTALL=ALL REINSTALLMODE=omus /qn
  check "a later repair: the port last given" "0 Kassa 4713/TCP|" "$? $(entry)"
  wine msiexec /x 'C:\kassa-1.1.0.msi' /qn
  check "removed: no port remembered" no "$(wine reg query 'HKLM\Software\Kassa' >/dev/null 2>&1 && echo yes || echo no)"
  # Refused before the script runs, with the reason in the log.
  with_line_before 'kassa 5000/tcp\r\n'
  wine msiexec /i 'C:\kassa-1.0.0.msi' 'KASSAPORT=47 11' /qn /l*v 'C:\install.log'
  check "KASSAPORT=\"47 11\": installation failed, nothing installed" "yes no 0" \
    "$([ $? -ne 0 ] && echo yes) $(installed) $(products)"
  check "KASSAPORT=\"47 11\": the file byte for byte as it was, nothing kept" "same:" "$(same_as_before):$(kept_left)"
  # Windows writes the refusal's text to the log; Wine only that the
  # action ran. Either way no Tarnivo action ran, so nothing was kept, and
  # no rollback found nothing to put back.
  log() { tr -d '\0' < "$prefix/drive_c/install.log"; }
  check "KASSAPORT=\"47 11\": refused by its action, no Tarnivo action run" "yes no no" \
    "$(log | grep -aq 'Action start .*: RefusePort' && echo yes || echo no) $(log | grep -aq 'KassaPort' && echo yes || echo no) $(log | grep -aq 'File not found' && echo yes || echo no)"
  check "package: the refusal's text" \
    "Kassa: the port KASSAPORT=[KASSAPORT] is refused: not empty, and no blank, tab, # or / in it" \
    "$(msiinfo export "$prefix/drive_c/kassa-1.0.0.msi" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "RefusePort" { print $4 }')"
}

case_later_action_fails() {
  # A later action fails: the services file comes back byte for byte, with
  # no line of Kassa's before and with one.
  failing kassa-1.0.0.msi 4500 'NOT REMOVE="ALL"'
  for line in '' 'echo 7/tcp\r\nkassa 5000/tcp # alt\r\n'; do
    with_line_before "$line"
    wine msiexec /i "C:\\$failing_msi" /qn
    check "installation failing later, [$line] before: failed, rolled back" "yes no 0" \
      "$([ $? -ne 0 ] && echo yes) $(installed) $(products)"
    check "installation failing later, [$line] before: the file byte for byte, nothing kept" "same:" \
      "$(same_as_before):$(kept_left)"
  done
}

case_removal_fails() {
  # A removal that fails after Tarnivo's: the product and its entry stay.
  # A removal runs the package installed, so that is the one that fails;
  # LETREMOVE=1 lets it be removed in the end.
  failing kassa-1.0.0.msi 3450 'REMOVE~="ALL" AND NOT LETREMOVE'
  with_line_before 'kassa 5000/tcp\r\n'
  wine msiexec /i "C:\\$failing_msi" /qn
  cp "$etc/services" "$work/before"
  wine msiexec /x "C:\\$failing_msi" /qn
  # Its files come back; its registration does not under Wine, whose
  # rollback of a removal leaves the product unregistered (Windows puts it
  # back: the product stays installed).
  check "removal failing later: failed, Tarnivo.exe back" "yes yes" "$([ $? -ne 0 ] && echo yes) $(installed)"
  check "removal failing later: the entry back, byte for byte, nothing kept" "same:Kassa 4711/TCP|" \
    "$(same_as_before):$(kept_left)$(entry)"
  wine msiexec /x "C:\\$failing_msi" LETREMOVE=1 /qn
  check "then removed: no product, nothing installed" "0 0 no" "$? $(products) $(installed)"
}

case_held() {
  # Last, as it waits for Tarnivo's bound: a Ctrl-C while msiexec waits is
  # only seen once it is over, which the suites stopped together must not
  # meet in the middle.
  reset_services
  held 20
  start=$(date +%s%N)
  wine msiexec /i 'C:\kassa-1.0.0.msi' /qn
  status=$?
  echo "installing beside a holder took $(elapsed_ms "$start") ms, msiexec's status seen from Linux: $status"
  kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
  # 1603 on Windows; Wine's exit code reaches Linux as its low byte.
  check "held longer than Tarnivo waits: installation failed" yes "$([ "$status" -ne 0 ] && echo yes)"
  check "held longer than Tarnivo waits: rolled back, Tarnivo.exe not left installed" no "$(installed)"
  check "held longer than Tarnivo waits: services file untouched" same "$(cmp -s "$orig" "$etc/services" && echo same)"
  check "held longer than Tarnivo waits: no kept lines left" "" "$(kept_left)"
}

run_cases
finish msi
