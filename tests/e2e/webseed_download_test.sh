#!/usr/bin/env bash
# velmora-cli downloads three torrents whose only source is an nginx web seed
# in the lab: a single-file torrent with a file URL, one with a directory URL,
# and a multi-file torrent with a directory URL (names with spaces and
# non-ASCII characters, a piece spanning two files, a zero-length file). No
# tracker, no peer; every payload must arrive byte for byte, and the web seed
# rows must show the mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
lab_require_tools nginx /usr/bin/python3

lab_workdir /tmp/velmora-e2e-webseed.XXXXXX

lab_host mirror 2
mirror_ip=$(lab_ip mirror)

# Payloads under the web root. Pieces are 16 KiB; "a b.bin" ends inside
# piece 2, so that piece spans it and "Ωmega ü/c d.txt" (after the empty file).
www="$work/www"
mkdir -p "$www/files" "$www/tree/Multi Ω pack/Ωmega ü"
swarm_payload "$www/files/by file url.bin" $((5 * 16384 + 999))
swarm_payload "$www/tree/Dir ü single.bin" $((12 * 16384 + 5))
swarm_payload "$www/tree/Multi Ω pack/a b.bin" $((2 * 16384 + 3000))
: >"$www/tree/Multi Ω pack/empty file"
swarm_payload "$www/tree/Multi Ω pack/Ωmega ü/c d.txt" $((3 * 16384 + 17))
chmod -R a+rX "$www"

# Torrents with url-list, written here so the file order and names are ours.
write_torrent() {
    PYTHONPATH="$here/../testing" /usr/bin/python3 - "$@" <<'PY'
import hashlib, os, sys
from bencode import encode as enc

src, out, url = sys.argv[1], sys.argv[2], sys.argv[3]
files = sys.argv[4:]  # relative paths in order (multi-file), none for a single file
piece = 16384
info = {"name": os.path.basename(src), "piece length": piece}
if files:
    data = b""
    info["files"] = []
    for rel in files:
        blob = open(os.path.join(src, rel), "rb").read()
        data += blob
        info["files"].append({"length": len(blob), "path": rel.split("/")})
else:
    data = open(src, "rb").read()
    info["length"] = len(data)
info["pieces"] = b"".join(hashlib.sha1(data[i:i + piece]).digest() for i in range(0, len(data), piece))
open(out, "wb").write(enc({"info": info, "url-list": [url]}))
PY
}
write_torrent "$www/files/by file url.bin" "$work/file-url.torrent" \
    "http://${mirror_ip}/files/by%20file%20url.bin"
write_torrent "$www/tree/Dir ü single.bin" "$work/dir-url.torrent" "http://${mirror_ip}/tree/"
write_torrent "$www/tree/Multi Ω pack" "$work/multi.torrent" "http://${mirror_ip}/tree/" \
    "a b.bin" "empty file" "Ωmega ü/c d.txt"

# nginx with everything in the scratch folder; the log shows each request's
# connection, status, range and user agent.
swarm_nginx mirror "$work/nginx" "$www" \
    '$connection $connection_requests $status "$http_range" "$http_user_agent" $uri' || exit 1

swarm_client_env "$work/client"
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 \
    "$work/file-url.torrent" "$work/dir-url.torrent" "$work/multi.torrent" \
    >"$work/client.log" 2>&1 || status=$?
tail -n 5 "$work/client.log"

failed=0
check_same() {
    if ! cmp -s "$1" "$2"; then
        echo "FAIL: $2 differs from $1 or is missing"
        failed=1
    fi
}
check_same "$www/files/by file url.bin" "$SWARM_SAVE_DIR/by file url.bin"
check_same "$www/tree/Dir ü single.bin" "$SWARM_SAVE_DIR/Dir ü single.bin"
check_same "$www/tree/Multi Ω pack/a b.bin" "$SWARM_SAVE_DIR/Multi Ω pack/a b.bin"
check_same "$www/tree/Multi Ω pack/Ωmega ü/c d.txt" "$SWARM_SAVE_DIR/Multi Ω pack/Ωmega ü/c d.txt"

# Requests carried a Range and our User-Agent, and went to the encoded paths.
log="$work/nginx/access.log"
if grep -v '"bytes=[0-9]*-[0-9]*" "VelmoraBitTorrent/1.1.0"' "$log" | grep -q .; then
    echo "FAIL: a request without a Range header or the client's User-Agent:"
    grep -v '"bytes=' "$log" | head -n 3
    failed=1
fi
if grep -v ' 206 ' "$log" | grep -q .; then
    echo "FAIL: nginx answered something other than 206:"
    grep -v ' 206 ' "$log" | head -n 3
    failed=1
fi
for uri in "/files/by file url.bin" "/tree/Dir ü single.bin" "/tree/Multi Ω pack/a b.bin" \
    "/tree/Multi Ω pack/Ωmega ü/c d.txt"; do
    grep -qF " $uri" "$log" || { echo "FAIL: no request for $uri"; failed=1; }
done
if grep -qF "empty file" "$log"; then
    echo "FAIL: the zero-length file was requested"
    failed=1
fi
# The piece spanning the end of "a b.bin" and the start of "c d.txt".
grep -qF '"bytes=32768-35767"' "$log" || { echo "FAIL: no range for the tail of a b.bin"; failed=1; }
grep -qE '"bytes=0-13383" .*c d\.txt' "$log" || { echo "FAIL: no range for the head of c d.txt"; failed=1; }
# Connection reuse: some connection served more than one request.
awk '$2 > 1 { found = 1 } END { exit !found }' "$log" || { echo "FAIL: no connection was reused"; failed=1; }

for t in file-url dir-url multi; do
    h=$(/usr/bin/python3 -c '
import hashlib, sys
raw = open(sys.argv[1], "rb").read()
start = raw.index(b"4:infod") + 6
# The info dictionary runs to the url-list key that follows it.
end = raw.rindex(b"8:url-list")
print(hashlib.sha1(raw[start:end]).hexdigest())' "$work/$t.torrent")
    row=$(swarm_state_field "$h" '(t["peers"][0]["endpoint"], t["peers"][0]["client_name"], t["peers"][0]["encryption_label"]) if t["peers"] else ""')
    echo "web seed row of $t: $row"
    case "$row" in
        "('${mirror_ip}', 'BEP-0019 WebSeed Mirror', 'HTTPS TLS + SHA-1 Verified')") ;;
        *) echo "FAIL: web seed row of $t"; failed=1 ;;
    esac
done

if [ "$status" -ne 0 ]; then
    echo "FAIL: velmora-cli exited with $status"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: three torrents downloaded from one nginx web seed"
exit "$failed"
