#!/bin/sh
# Runs a test program that uses the private DNS-SD network twice, as root:
# with the right to make network namespaces its tests must run and pass;
# without it (CAP_SYS_ADMIN dropped by capsh, as in an unprivileged
# container) it must report itself skipped with the reason, exit status 77.
# Skipped itself (77) without root or capsh, without CAP_SYS_ADMIN to begin
# with, and where no namespace can be made even with the privilege.
#
# Usage: namespace_privilege_test.sh PROGRAM [ARGUMENT...]
set -u

skip() {
  echo "[  SKIPPED ] $1"
  exit 77
}
fail() {
  echo "FAILED: $1"
  exit 1
}

[ "$(id -u)" = 0 ] || skip "dropping a privilege of root needs root"
capsh=$(command -v capsh || true)
for candidate in /usr/sbin/capsh /sbin/capsh; do
  [ -n "$capsh" ] || [ ! -x "$candidate" ] || capsh=$candidate
done
[ -n "$capsh" ] || skip "capsh is not installed (libcap2-bin)"
"$capsh" --drop=cap_sys_admin -- -c true || skip "capsh cannot drop CAP_SYS_ADMIN here"

# CAP_SYS_ADMIN is capability 21: without it in this shell's effective set
# (the suite itself run under capsh --drop=cap_sys_admin, or in an
# unprivileged container) the run that needs it cannot be made.
capeff=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
[ -n "$capeff" ] && [ $(((0x$capeff >> 21) & 1)) = 1 ] ||
  skip "this shell lacks CAP_SYS_ADMIN, so the run with it cannot be made here"

output=$(mktemp)
trap 'rm -f "$output"' EXIT

status=0
"$@" >"$output" 2>&1 || status=$?
cat "$output"
[ "$status" != 77 ] || skip "no network namespace can be made here, even with CAP_SYS_ADMIN"
[ "$status" = 0 ] && grep -q '^\[  PASSED  \]' "$output" ||
  fail "with CAP_SYS_ADMIN: exit status $status; its tests should have run and passed"

status=0
"$capsh" --drop=cap_sys_admin -- -c 'exec "$0" "$@"' "$@" >"$output" 2>&1 || status=$?
cat "$output"
[ "$status" = 77 ] && grep -q '^\[  SKIPPED \] .*not permitted' "$output" ||
  fail "without CAP_SYS_ADMIN: exit status $status; it should have been skipped with the reason"
echo "Run with CAP_SYS_ADMIN, skipped without it."
