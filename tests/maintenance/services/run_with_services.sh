#!/usr/bin/env bash
# Runs a test program against fake package-index and release services reached over real HTTPS
# under their real host names: a private mount and network namespace where the host names
# resolve to 127.0.0.1, a test CA is trusted through the system CA bundle, and a Python server
# with a certificate from that CA listens on port 443. The program's own request code runs
# unchanged, with TLS verification on.
#
#   run_with_services.sh TEST_PROGRAM [ARGS...]
#
# The program gets TOLV_SERVICES_ROOT (the served tree: <root>/<host>/<path>) and
# TOLV_SERVICES_FIXTURES (the archives and index answers of make_fixtures.py).
# Exits 77 (skipped) when it cannot make the namespace (not root, tools missing).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() { echo "SKIPPED: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "a private network namespace needs root (run the tests as root to include this one)"
for tool in unshare ip openssl mount; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[ -f /usr/lib/python3/dist-packages/yt_dlp/__init__.py ] || skip "Debian's yt-dlp package is not installed"
[ -f /etc/ssl/certs/ca-certificates.crt ] || skip "no system CA bundle at /etc/ssl/certs/ca-certificates.crt"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hosts="pypi.org files.pythonhosted.org api.github.com github.com objects.githubusercontent.com www.gyan.dev"

# A test CA and one server certificate for every host name.
san=$(for h in $hosts; do printf 'DNS:%s,' "$h"; done)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvane test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=pypi.org" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "${san%,}" > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/ca-bundle.crt"
{ echo "127.0.0.1 localhost"; for h in $hosts; do echo "127.0.0.1 $h"; done; } > "$work/hosts"

/usr/bin/python3 "$here/make_fixtures.py" "$work/fixtures"
mkdir -p "$work/root"
for h in $hosts; do mkdir -p "$work/root/$h"; done
cp -r "$work/fixtures/files" "$work/root/files.pythonhosted.org/files"

export TOLV_SERVICES_ROOT="$work/root" TOLV_SERVICES_FIXTURES="$work/fixtures"
export WORK="$work" HERE="$here"
# Not exec: the shell stays to remove the work folder (certificates, fixtures) afterwards.
set +e
unshare -mn bash -c '
  set -euo pipefail
  ip link set lo up
  mount --bind "$WORK/hosts" /etc/hosts
  mount --bind "$WORK/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
  /usr/bin/python3 "$HERE/fake_services.py" "$TOLV_SERVICES_ROOT" "$WORK/server.pem" "$WORK/server.key" 443 "$WORK/ready" \
    2>"$WORK/server.log" &
  server=$!
  for _ in $(seq 100); do [ -f "$WORK/ready" ] && break; sleep 0.05; done
  [ -f "$WORK/ready" ] || { echo "the fake services did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
  set +e
  "$@"
  rc=$?
  kill "$server" 2>/dev/null
  [ $rc -eq 0 ] || { echo "--- fake services log ---" >&2; tail -n 40 "$WORK/server.log" >&2; }
  exit $rc
' run_with_services "$@"
exit $?
