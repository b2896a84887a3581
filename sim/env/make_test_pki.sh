#!/bin/bash
# A six-certificate test PKI in the layout of the eROT's chain (three CAs of
# the board maker, then the module's signer, identity and attestation keys),
# P-384, and chains spoilt in one place each:
#   good.der        the chain, root first (DER, concatenated)
#   wrong_sig.der   certificate 3 signed by a key that is not certificate 2's
#   expired.der     certificate 4 expired yesterday
#   wrong_root.der  another root at the head
#   five.der        the first five certificates
#   small_leaf.der  certificates 4 and 5 with Ed25519 keys, certificate 5
#                   small enough (under 256 bytes) for a one-byte DER length
#   root.sha384     the root certificate's SHA-384 digest, hex
# Usage: make_test_pki.sh DIR
set -euo pipefail
DIR=${1:?usage: make_test_pki.sh DIR}
umask 077
mkdir -p "$DIR"
cd "$DIR"

names=("ZALVO Root CA" "ZALVO Identity CA" "ZALVO Component Identity CA"
    "MCHP Signer CA" "MCHP IDevIK" "MCHP ADevAK")
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n' >ca.ext
printf 'basicConstraints=critical,CA:FALSE\n' >leaf.ext

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$1" 2>/dev/null; }
selfsigned() { # KEY SUBJECT OUT
    openssl req -x509 -new -key "$1" -subj "/CN=$2" -days 3650 -out "$3" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
}
issue() { # N ISSUER_PEM ISSUER_KEY DAYS OUT
    local ext=ca.ext
    [ "$1" = 5 ] && ext=leaf.ext
    openssl req -new -key "k$1.key" -subj "/CN=${names[$1]}" -out "c$1.csr"
    openssl x509 -req -in "c$1.csr" -CA "$2" -CAkey "$3" -CAcreateserial \
        -days "$4" -extfile "$ext" -out "$5" 2>/dev/null
}
der() { openssl x509 -in "$1" -outform DER; }

for i in 0 1 2 3 4 5; do key "k$i.key"; done
key stray.key
key other.key
selfsigned k0.key "${names[0]}" c0.pem
for i in 1 2 3 4 5; do issue "$i" "c$((i - 1)).pem" "k$((i - 1)).key" 3650 "c$i.pem"; done

# Same issuer name as certificate 2, another key.
selfsigned stray.key "${names[2]}" stray.pem
issue 3 stray.pem stray.key 3650 c3-wrong.pem
issue 4 c3.pem k3.key -1 c4-expired.pem
selfsigned other.key "${names[0]}" other-root.pem

chain() { # OUT PEM...
    local out=$1
    shift
    : >"$out"
    for p in "$@"; do der "$p" >>"$out"; done
}
chain good.der c0.pem c1.pem c2.pem c3.pem c4.pem c5.pem
chain wrong_sig.der c0.pem c1.pem c2.pem c3-wrong.pem c4.pem c5.pem
chain expired.der c0.pem c1.pem c2.pem c3.pem c4-expired.pem c5.pem
chain wrong_root.der other-root.pem c1.pem c2.pem c3.pem c4.pem c5.pem
chain five.der c0.pem c1.pem c2.pem c3.pem c4.pem
der c0.pem | openssl dgst -sha384 -binary | od -An -v -tx1 | tr -d ' \n' >root.sha384

# A leaf of under 256 bytes: Ed25519 keys, a short serial, no extensions.
openssl genpkey -algorithm ED25519 -out k4e.key
openssl genpkey -algorithm ED25519 -out k5e.key
openssl req -new -key k4e.key -subj "/CN=${names[4]}" -out c4e.csr
openssl x509 -req -in c4e.csr -CA c3.pem -CAkey k3.key -set_serial 4 \
    -days 3650 -extfile ca.ext -out c4e.pem 2>/dev/null
openssl req -new -key k5e.key -subj "/CN=${names[5]}" -out c5e.csr
openssl x509 -req -in c5e.csr -CA c4e.pem -CAkey k4e.key -set_serial 5 \
    -days 3650 -out c5e.pem 2>/dev/null
chain small_leaf.der c0.pem c1.pem c2.pem c3.pem c4e.pem c5e.pem
