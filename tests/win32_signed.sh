#!/usr/bin/env bash
# A release built with a throwaway code-signing certificate: the
# Tarnivo.exe in its ZIP carries an Authenticode signature that verifies
# against the certificate, fails once a byte is changed, and the signed
# program still does its work. win32_signed.sh SOURCE_DIR WORK_DIR PREFIX_DIR
set -u
src=$(realpath "$1") work=$2 prefix=$3
# shellcheck source=harness/harness.sh
. "$(dirname "$0")/harness/harness.sh"
command -v osslsigncode >/dev/null || { echo "FAIL: osslsigncode is not installed (run tests/install_deps.sh)"; exit 1; }

rm -rf "$work" && mkdir -p "$work"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout "$work/cs.key" -out "$work/cs.crt" \
  -subj "/CN=Tarnivo Test Code Signing" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null
release_build "$src" "$work/build" -DTARNIVO_SIGN_CERT="$work/cs.crt" -DTARNIVO_SIGN_KEY="$work/cs.key"
zip=$work/build/Tarnivo-${TARNIVO_VERSION:?the build gives it}-win32.zip
unzip -p "$zip" Tarnivo.exe > "$work/Tarnivo.exe"

case_verifies() {
  osslsigncode verify -CAfile "$work/cs.crt" -in "$work/Tarnivo.exe" > "$work/verify" 2>&1
  check "signed: verifies against the certificate" 0 "$?"
  check "signed: SHA-256, described as Tarnivo" "Message digest algorithm  : SHA256|Text description: Tarnivo" \
    "$(grep -m1 -o 'Message digest algorithm  : SHA256' "$work/verify")|$(grep -o 'Text description: .*' "$work/verify" | tr -d '\t')"
  osslsigncode verify -in "$work/Tarnivo.exe" >/dev/null 2>&1
  check "signed: a self-signed certificate is not trusted without being named" 1 "$?"
}

case_checked_as_its_readme_says() {
  # Checked against its source as README.txt says: with the signature taken
  # off, what is left differs from the unsigned build only in the header's
  # checksum and the zero bytes that pad it to a multiple of 8.
  osslsigncode remove-signature -in "$work/Tarnivo.exe" -out "$work/unsigned.exe" >/dev/null 2>&1
  size=$(stat -c %s "$work/build/Tarnivo.exe")
  head -c "$size" "$work/unsigned.exe" > "$work/unsigned-cut.exe"
  check "signature taken off: the rest the unsigned build's but for the checksum and the padding" "zeros" \
    "$(/usr/bin/python3 "$(dirname "$0")/tools/bytes_differ.py" "$work/unsigned-cut.exe" "$work/build/Tarnivo.exe" |
     tail -n +2 | grep -v ': the PE checksum$')$(tail -c +$((size + 1)) "$work/unsigned.exe" | tr -d '\0' | wc -c |
     sed 's/^0$/zeros/')"
}

case_one_byte_changed() {
  # One byte of the code changed.
  cp "$work/Tarnivo.exe" "$work/changed.exe"
  offset=$((0x1000 + 77))
  printf "$(printf '\\%03o' $(( ($(od -An -tu1 -j $offset -N1 "$work/changed.exe") + 1) % 256 )))" |
    dd of="$work/changed.exe" bs=1 seek=$offset conv=notrunc 2>/dev/null
  check "one byte changed: it differs" 1 "$(cmp -l "$work/Tarnivo.exe" "$work/changed.exe" | wc -l)"
  osslsigncode verify -CAfile "$work/cs.crt" -in "$work/changed.exe" >/dev/null 2>&1
  check "one byte changed: verification fails" 1 "$?"
}

case_key_with_a_password() {
  # A key with a password, the password given in a file.
  printf 'a-release-password\n' > "$work/pass"
  openssl pkey -in "$work/cs.key" -aes256 -passout file:"$work/pass" -out "$work/cs-protected.key"
  release_build "$src" "$work/build" -DTARNIVO_SIGN_KEY="$work/cs-protected.key" -DTARNIVO_SIGN_PASS_FILE="$work/pass"
  unzip -p "$zip" Tarnivo.exe > "$work/Tarnivo-2.exe"
  osslsigncode verify -CAfile "$work/cs.crt" -in "$work/Tarnivo-2.exe" >/dev/null 2>&1
  check "key with a password from a file: verifies" 0 "$?"
}

case_at_work() {
  # The signed program at work under Wine.
  # shellcheck source=harness/wine_prefix.sh
  . "$(dirname "$0")/harness/wine_prefix.sh"
  wine "$work/Tarnivo.exe" Kassa 4711
  check "signed program: status" 0 "$?"
  check "signed program: entry made" "Kassa 4711/TCP" "$(tail -n 1 "$etc/services" | tr -d '\r')"
}

run_cases
finish signed
