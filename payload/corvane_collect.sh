# Corvane's on-phone metrics collector.
#
#   nohup sh /data/local/tmp/corvane_collect.sh <package> [lease seconds] >/dev/null 2>&1 &
#
# Writes /data/local/tmp/corvane_metrics.csv anew (header first), then one line a second
# until /data/local/tmp/corvane.stop exists, or until the host has not renewed its lease in
# /data/local/tmp/corvane_collect.pid for the lease seconds (60 by default). Plain POSIX sh: it runs under Android's mksh
# (32-bit arithmetic) as well as dash and busybox sh. Each sample reads its nodes with the
# shell's own `read`, so the only process a sample starts is the `sleep` that paces it.
# The package argument is accepted for the record and not otherwise used.
#
# Fields (empty when the phone does not tell):
#  0 t          whole seconds of /proc/uptime
#  1 cur        battery current in mA (current_now; microamperes are scaled down)
#  2 volt       battery voltage in uV (voltage_now; millivolts are scaled up), so that
#               cur x volt / 1000 is microwatts
#  3 temp       battery temperature, tenths of a degree (power supply)
#  4 temp_milli battery thermal zone, thousandths of a degree
#  5 soc_milli  the hottest SoC thermal zone (CPU, GPU, memory, video, camera...), thousandths
#               of a degree; a zone that reads 99 degrees or more, or below -20, is skipped
#  6            unused
#  7 gpu_busy   GPU busy and total (kgsl gpubusy pair, or a load percentage over 100: the
#               first of the Mali and MediaTek percentage nodes that reads 0 to 100)
#  8 gpu_total
#  9 freqs      current frequency (kHz) of each CPU frequency policy, in policy order,
#               joined by ";" (0 for a policy that does not answer)
# 10 cpu_busy   CPU busy and idle jiffies (all cores) since the collector started
# 11 cpu_idle
# 12 charge     battery charge counter, uAh
# 13 charging   1 while charging, else 0
# 14 hz         display refresh rate: no cheap node is known, left empty
# 15 br         backlight brightness
# 16 mem        available memory, MiB

DIR=/data/local/tmp
CSV=$DIR/corvane_metrics.csv
STOP=$DIR/corvane.stop
PIDFILE=$DIR/corvane_collect.pid
PKG=$1

# rd NODE: the node's first word in v, empty when it cannot be read.
rd() {
  v=
  [ -r "$1" ] && read -r v _rest 2>/dev/null <"$1"
  return 0
}

# isint TEXT: true for an optionally signed run of digits.
isint() {
  case $1 in
    '' | - | *[!0-9-]* | ?*-*) return 1 ;;
  esac
  return 0
}

LEASE_S=$2
isint "$LEASE_S" || LEASE_S=60

# The nodes, found once.
PS=/sys/class/power_supply
BAT=$PS/battery
if [ ! -d "$BAT" ]; then
  for d in "$PS"/*; do
    rd "$d/type"
    if [ "$v" = Battery ]; then BAT=$d; break; fi
  done
fi

TZ=
for d in /sys/class/thermal/thermal_zone*; do
  rd "$d/type"
  case $v in
    battery | batt_temp | batt_m_temp) TZ=$d/temp; break ;;
  esac
done

# SoC zones: those whose type names a part of the chip, as the host's snapshot picks them
# (Exynos and Tensor name their die sensors after the blocks; MediaTek has soc_max).
SOCZ=
for d in /sys/class/thermal/thermal_zone*; do
  rd "$d/type"
  case $v in
    *cpu* | *gpu* | *sys-therm* | *nsp* | *ddr* | *qmx* | *mdmss* | *video* | *camera* | \
      BIG | MID | LITTLE | G3D | ISP | TPU | AUR | soc_max) SOCZ="$SOCZ $d/temp" ;;
  esac
done

# GPU load: the Qualcomm pair, else the percentage nodes that read, in the host snapshot's
# order (Pixel's Mali device, Samsung's Exynos GPU, MediaTek's GED twice).
GPU=
GPUPCT=
if [ -r /sys/class/kgsl/kgsl-3d0/gpubusy ]; then
  GPU=/sys/class/kgsl/kgsl-3d0/gpubusy
else
  for f in /sys/class/misc/mali0/device/utilization /sys/kernel/gpu/gpu_busy \
    /sys/kernel/ged/hal/gpu_utilization /sys/module/ged/parameters/gpu_loading; do
    [ -r "$f" ] && GPUPCT="$GPUPCT $f"
  done
fi

# The clusters in the order of the host's cluster list: every policy whose peak reads.
POL=
for p in /sys/devices/system/cpu/cpufreq/policy*; do
  rd "$p/cpuinfo_max_freq"
  isint "$v" && POL="$POL $p"
done

BR=
for f in /sys/class/backlight/*/brightness; do
  if [ -r "$f" ]; then BR=$f; break; fi
done

UA=0   # 1 once current_now shows it counts microamperes
B0=    # CPU busy and idle at the first sample
I0=

echo "t,cur,volt,temp,temp_milli,soc_milli,f6,gpu_busy,gpu_total,freqs,cpu_busy,cpu_idle,charge,charging,hz,br,mem" >"$CSV"
echo $$ >"$PIDFILE"

n=0
seen=
since=0
while [ ! -e "$STOP" ]; do
  # A newer collector owns the CSV now: leave it alone.
  owner=
  lease=
  read -r owner lease _rest 2>/dev/null <"$PIDFILE"
  [ "$owner" = $$ ] || break
  # The host renews its lease (the word after the process id) while its run lasts. A host
  # that has not renewed it for LEASE_S seconds is gone (the phone was unplugged, the host
  # program ended) and nobody would ever stop us.
  if [ "$lease" != "$seen" ]; then
    seen=$lease
    since=$n
  fi
  [ $((n - since)) -ge "$LEASE_S" ] && break
  # Never outlive the longest run by much, whatever happened to the host.
  n=$((n + 1))
  [ $n -gt 100000 ] && break

  up=
  read -r up _rest 2>/dev/null </proc/uptime
  t=${up%%.*}
  isint "$t" || t=

  rd "$BAT/current_now"
  cur=
  if isint "$v"; then
    [ $UA = 0 ] && [ "${v#-}" -ge 20000 ] && UA=1
    if [ $UA = 1 ]; then cur=$((v / 1000)); else cur=$v; fi
  fi

  rd "$BAT/voltage_now"
  volt=
  if isint "$v"; then
    if [ "${v#-}" -lt 100000 ]; then volt=$((v * 1000)); else volt=$v; fi
  fi

  rd "$BAT/temp"
  temp=
  isint "$v" && temp=$v

  tm=
  if [ -n "$TZ" ]; then rd "$TZ"; isint "$v" && tm=$v; fi

  soc=
  for z in $SOCZ; do
    rd "$z"
    isint "$v" || continue
    # Some zones count whole degrees.
    [ "${v#-}" -le 200 ] && v=$((v * 1000))
    [ "$v" -gt -20000 ] && [ "$v" -lt 99000 ] || continue
    if [ -z "$soc" ] || [ "$v" -gt "$soc" ]; then soc=$v; fi
  done

  gb=
  gt=
  if [ -n "$GPU" ]; then
    read -r b tt _rest 2>/dev/null <"$GPU"
    isint "$b" && isint "$tt" && gb=$b && gt=$tt
  else
    for f in $GPUPCT; do
      rd "$f"
      v=${v%\%}
      case $v in
        [0-9] | [0-9][0-9] | 100) gb=$v; gt=100; break ;;
      esac
    done
  fi

  fq=
  sep=
  for p in $POL; do
    rd "$p/scaling_cur_freq"
    isint "$v" || v=0
    fq=$fq$sep$v
    sep=';'
  done

  busy=
  idle=
  c=
  read -r c us ni sy id io iq sq st _rest 2>/dev/null </proc/stat
  if [ "$c" = cpu ] && isint "$us" && isint "$ni" && isint "$sy" && isint "$id"; then
    isint "$io" || io=0
    isint "$iq" || iq=0
    isint "$sq" || sq=0
    isint "$st" || st=0
    # Sums since the first sample: they stay small enough for 32-bit shell arithmetic.
    b=$((us + ni + sy + iq + sq + st))
    i=$((id + io))
    if [ -z "$B0" ]; then B0=$b; I0=$i; fi
    busy=$((b - B0))
    idle=$((i - I0))
  fi

  rd "$BAT/charge_counter"
  charge=
  isint "$v" && charge=$v

  rd "$BAT/status"
  chg=0
  [ "$v" = Charging ] && chg=1

  br=
  if [ -n "$BR" ]; then rd "$BR"; isint "$v" && br=$v; fi

  mem=
  k1=
  k3=
  { read -r k1 _v1 _rest; read -r _k2 _v2 _rest; read -r k3 ma _rest; } 2>/dev/null </proc/meminfo
  [ "$k3" = MemAvailable: ] && isint "$ma" && mem=$((ma / 1024))

  [ -n "$t" ] && echo "$t,$cur,$volt,$temp,$tm,$soc,,$gb,$gt,$fq,$busy,$idle,$charge,$chg,,$br,$mem" >>"$CSV"

  # Sleep to the next whole second of the uptime clock, so lines come once a second.
  up=
  read -r up _rest 2>/dev/null </proc/uptime
  frac=${up#*.}
  case $frac in
    [0-9][0-9]) w=$((200 - 1$frac)) ;;
    *) w=100 ;;
  esac
  if [ $w -ge 100 ]; then
    sleep 1
  elif [ $w -ge 10 ]; then
    sleep 0.$w 2>/dev/null || sleep 1
  else
    sleep 0.0$w 2>/dev/null || sleep 1
  fi
done
