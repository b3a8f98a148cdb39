#!/usr/bin/env bash
# Renders the intro video web/public/brand/tornado-v3/media/tornado-v3.mp4 from
# our own SVG frames (tools/render_intro_video.py) with ffmpeg: H.264 in MP4,
# which WebKitGTK plays through GStreamer (gstreamer1.0-libav decodes it).
# Needs the packages of scripts/packages-media.txt (scripts/setup --media).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$root/web/public/brand/tornado-v3/media/tornado-v3.mp4}"
fps=30
command -v ffmpeg >/dev/null || { echo "render_intro_video: ffmpeg is missing (scripts/setup --media)" >&2; exit 1; }
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT
python3 "$root/tools/render_intro_video.py" "$frames" "$fps"
ffmpeg -hide_banner -loglevel error -y -framerate "$fps" -c:v librsvg -i "$frames/frame-%04d.svg" \
  -c:v libx264 -preset veryslow -crf 30 -profile:v main -pix_fmt yuv420p -an \
  -movflags +faststart -map_metadata -1 -fflags +bitexact -flags:v +bitexact "$out"
echo "render_intro_video: wrote $out ($(stat -c %s "$out") bytes)"
