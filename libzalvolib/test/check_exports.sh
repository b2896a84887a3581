#!/bin/sh
# The shared library exports exactly the interface listed in the expected
# file, each under its C++ signature.
# Usage: check_exports.sh LIBRARY EXPECTED
set -eu
lib=$1
expected=$2

actual=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
    c++filt |
    sed -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' \
        -e 's/std::filesystem::__cxx11::path/std::filesystem::path/g' \
        -e 's/, std::allocator<[^<>]*> >/>/g' |
    grep -v -e '^_init$' -e '^_fini$' | LC_ALL=C sort)

if [ "$actual" = "$(LC_ALL=C sort "$expected")" ]; then
    echo "exports match ($(echo "$actual" | wc -l) symbols)"
    exit 0
fi
echo "exported symbols differ from $expected:"
echo "$actual" | diff -u "$expected" - || true
exit 1
