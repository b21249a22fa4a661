#!/usr/bin/env bash
# Builds the mailer if needed, prepares a demo system directory with a small default
# configuration, and starts the mailer there on the TCP line (127.0.0.1:60179).
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    cmake g++ make googletest libgtest-dev libgmock-dev
fi
if [ ! -x build/sv ] || [ ! -x build/make_nodelist_v6 ] || [ -n "$(find core platform session svutil -newer build/sv -name '*.*' 2>/dev/null | head -1)" ]; then
  cmake --preset x86-64 >/dev/null
  cmake --build build -j "$(nproc)" --target sv make_nodelist_v6
fi

demo="$top/demo"
mkdir -p "$demo"/{Inbound,Outbound,Flags,Nodelist,Known,Prot}
if [ ! -f "$demo/SORVATH.Cfg" ]; then
  cat >"$demo/SORVATH.Cfg" <<'CFG'
; Demo system: one TCP line on 127.0.0.1:60179 (the driver's default for port 1).
System      Demo Point
Sysop       Demo Sysop
Address     2:999/9
Port        1
Baud        38400
Hold        Outbound
NetFile     Inbound
KnownInbound Known
ProtInbound Prot
Flags       Flags
NodeList    Nodelist
StatusLog   SORVATH.LOG
LogLevel    5
UnAttended
; The TCP line's modem: a caller rings, and the mailer answers after RingWait rings.
Init        ATZ|
Answer      ATA|
CFG
fi
if [ ! -f "$demo/SORVATH.Evt" ]; then
  cat >"$demo/SORVATH.Evt" <<'EVT'
; Mail all day, every day.
Event All 00:00 24:00
EVT
fi

if [ ! -f "$demo/Nodelist/NODELIST.IDX" ]; then
  # The mailer wants its own node in the nodelist before it enters mailer mode.
  cat >"$demo/Nodelist/demo.txt" <<'NL'
Zone,2,Demo_Zone,Somewhere,Demo_Sysop,-Unpublished-,9600,CM
Host,999,Demo_Net,Somewhere,Demo_Sysop,-Unpublished-,9600,CM
,9,Demo_Point,Somewhere,Demo_Sysop,127.0.0.1:60179,9600,CM
NL
  "$top/build/make_nodelist_v6" "$demo/Nodelist/demo.txt" "$demo/Nodelist"
fi

cd "$demo"
set +e
TASK=${TASK:-1} "$top/build/sv" "$@"
rc=$?
set -e
echo "sv ended with exit code $rc"
# 1 is the mailer's ordinary end.
[ "$rc" -eq 1 ] && exit 0
exit "$rc"
