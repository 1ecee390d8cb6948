#!/usr/bin/env bash
# scripts/install-deps without the means to install: with packages missing,
# no root and no sudo, it names the packages and exits 1 (never "sudo:
# command not found"); with nothing missing it needs neither; an unknown
# purpose is a usage error. dpkg-query and id are stand-ins on a PATH that
# has no sudo.
set -uo pipefail
root=${1:?source folder}
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
ln -s "$(command -v grep)" "$fake/grep"
cat >"$fake/id" <<'ID'
#!/bin/sh
echo 1000
ID
failed=0
check() {  # check WHAT EXPECTED_EXIT OUTPUT_PART ARGS...
  local what=$1 expected=$2 part=$3
  shift 3
  output=$(PATH=$fake /bin/bash "$root/scripts/install-deps" "$@" 2>&1)
  code=$?
  if [ "$code" != "$expected" ] || [[ "$output" != *"$part"* ]]; then
    echo "FAILED: $what: exit $code, output: $output"
    failed=1
  fi
}

cat >"$fake/dpkg-query" <<'Q'
#!/bin/sh
echo "unknown ok not-installed"
Q
chmod +x "$fake/id" "$fake/dpkg-query"
check "run, all missing" 1 "scripts/install-deps: these Debian packages are missing: build-essential cmake" run
check "run, the way out" 1 "run this again as a user who may use sudo" run
check "run, only what running needs" 1 "firebird3.0-utils libxml2-dev libboost1.81-dev libssl-dev libsystemd-dev
Install them" run
check "test, the test tools too" 1 "python3-zeep nginx openssl systemd" test
check "unknown purpose" 2 "usage: scripts/install-deps [run|test]" everything

cat >"$fake/dpkg-query" <<'Q'
#!/bin/sh
echo "install ok installed"
Q
check "nothing missing" 0 "" run
exit $failed
