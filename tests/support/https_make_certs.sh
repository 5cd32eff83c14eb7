#!/usr/bin/env bash
# Makes throwaway TLS material for loopback HTTPS tests in <dir>:
#   ca.pem                              a test CA
#   server.pem, server.key              127.0.0.1/localhost certificate signed by ca.pem
#   other-ca.pem                        a second, unrelated CA
#   other-server.pem, other-server.key  127.0.0.1/localhost certificate signed by other-ca.pem
# Usage: tests/support/https_make_certs.sh <dir>
set -euo pipefail
dir=${1:?usage: $0 <dir>}
mkdir -p "$dir"
cd "$dir"

make_ca() {  # name
  openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
    -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=Quenda test $1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_server() {  # name ca
  openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
    -keyout "$1.key" -out "$1.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca
make_server server ca
make_ca other-ca
make_server other-server other-ca
rm -f ca.key other-ca.key ./*.srl
