#!/usr/bin/env bash
# Remakes the Ogg fixtures of this folder (see ../MANIFEST.md, "corvane"):
#   tests/data/corvane/make-ogg-fixtures.sh
# Needs sox, oggenc (vorbis-tools), opusenc (opus-tools) and python3. The
# encoders' output depends on their versions (made with SoX 14.4.2, oggenc
# 1.4.2 on libvorbis 1.3.7, opusenc 0.2 on libopus 1.3.1); the tests read
# the files as they are, not as this script would make them again.
#
# Every tone is at half scale (-6 dB), undithered, and fades in and out over
# 10 ms (so that a link's boundary is silence on both sides). Stereo links
# carry 440 Hz on the left and 880 Hz on the right, mono links 660 Hz.
# Serial numbers are fixed (a chain's links need different ones), so that
# the same tools make the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tone() { # tone OUT RATE CHANNELS SECONDS
  local synth=(sine 660)
  [ "$3" = 2 ] && synth=(sine 440 sine 880)
  sox -D -n -r "$2" -c "$3" -b 16 "$1" synth "$4" "${synth[@]}" gain -6 fade q 0.01 "$4" 0.01
}
tags=(-t "Corvane test tone" -a "Corvane tests")
opustags=(--title "Corvane test tone" --artist "Corvane tests")

# A two-link Vorbis chain: 3 s of 44.1 kHz stereo, then 2 s of 22.05 kHz mono.
tone "$tmp/v1.wav" 44100 2 3
tone "$tmp/v2.wav" 22050 1 2
oggenc -Q -q 0 -s 1001 "${tags[@]}" -o "$tmp/v1.ogg" "$tmp/v1.wav"
oggenc -Q -q 0 -s 1002 -t "Second link" -a "Corvane tests" -o "$tmp/v2.ogg" "$tmp/v2.wav"
cat "$tmp/v1.ogg" "$tmp/v2.ogg" >"$here/vorbis-chain.ogg"

# A two-link Opus chain: 3 s of stereo (48 kHz in), then 2 s of mono (24 kHz
# in); Opus decodes both at 48 kHz.
tone "$tmp/o1.wav" 48000 2 3
tone "$tmp/o2.wav" 24000 1 2
opusenc --quiet --serial 2001 --bitrate 24 "${opustags[@]}" "$tmp/o1.wav" "$tmp/o1.opus"
opusenc --quiet --serial 2002 --bitrate 16 --title "Second link" --artist "Corvane tests" "$tmp/o2.wav" "$tmp/o2.opus"
cat "$tmp/o1.opus" "$tmp/o2.opus" >"$here/opus-chain.opus"

# 8 s of 44.1 kHz stereo Vorbis and of 48 kHz stereo Opus, then damaged.
tone "$tmp/d.wav" 44100 2 8
oggenc -Q -q 0 -s 1003 "${tags[@]}" -o "$tmp/damaged.ogg" "$tmp/d.wav"
tone "$tmp/d48.wav" 48000 2 8
opusenc --quiet --serial 2003 --bitrate 24 "${opustags[@]}" "$tmp/d48.wav" "$tmp/damaged.opus"

# The damage: in two of the pages that start after the first third of the
# file (the first of them and the second after it, so that a good page lies
# between them and more follow), 8 bits flipped each, at fixed places inside
# the page body. Their CRC no longer matches: a decoder loses those two
# pages and must go on after each.
damage() { # damage IN OUT
  python3 - "$1" "$2" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
pages, at = [], 0
while at + 27 <= len(data):
    assert data[at:at + 4] == b'OggS', at
    segments = data[at + 26]
    header = 27 + segments
    body = sum(data[at + 27:at + header])
    pages.append((at, header, body))
    at += header + body
late = [p for p in pages[:-1] if p[0] > len(data) // 3]
for at, header, body in (late[0], late[2]):
    for k in range(8):
        data[at + header + (body * (2 * k + 1)) // 16] ^= 1 << k
    print(f"{sys.argv[2]}: flipped 8 bits in the {body}-byte body of the page at byte {at}")
open(sys.argv[2], 'wb').write(data)
EOF
}
damage "$tmp/damaged.ogg" "$here/vorbis-damaged.ogg"
damage "$tmp/damaged.opus" "$here/opus-damaged.opus"
