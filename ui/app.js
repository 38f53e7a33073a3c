// Corvane's page: everything a user does goes through the twenty operations of the script
// API, reached as POST /api/<operation> with the arguments as a JSON array.
'use strict';

// ---------- script API ----------

// The window opens the page with its per-start key in the address's fragment (never sent
// to the server, never in a Referer). The key is good for one trade: the page takes it off the
// address and trades it for the session cookie (HttpOnly, so no script reads it) that opens
// the API. A reloaded page has no key left and goes on with the cookie it already holds.
const SESSION = (async () => {
  const m = /(?:^#|&)k=([0-9a-f]+)/.exec(location.hash);
  if (!m) return;
  history.replaceState(null, '', location.pathname);
  try {
    await fetch('/session', { method: 'POST', headers: { 'X-Corvane-Key': m[1] }, cache: 'no-store' });
  } catch (e) {
    /* the calls below report that the program cannot be reached */
  }
})();

async function call(op, ...args) {
  await SESSION;
  let res;
  try {
    res = await fetch('/api/' + op, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
      credentials: 'same-origin',
    });
  } catch (e) {
    throw new Error('程序已退出或无法访问');
  }
  let body = null;
  try { body = await res.json(); } catch (e) { /* not JSON: reported below */ }
  if (!res.ok) {
    if (res.status === 403) throw new Error('页面未获授权：请从 Corvane 窗口打开');
    throw new Error((body && body.error) || ('HTTP ' + res.status));
  }
  return body;
}

const api = new Proxy({}, { get: (_, op) => (...args) => call(op, ...args) });

// ---------- small helpers ----------

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

function fmt(v, digits) {
  if (!isNum(v)) return '—';
  return digits === undefined ? String(v) : v.toFixed(digits);
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e[k] = v;
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function say(text, kind) {
  if (!text) return;
  const list = $('messages');
  const now = new Date();
  const t = [now.getHours(), now.getMinutes(), now.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  list.prepend(el('li', { class: kind || '' }, el('time', null, t), String(text)));
  while (list.children.length > 40) list.lastChild.remove();
}

// Shows a Reply's message or error, coloured by its ok.
function sayReply(reply) {
  if (!reply || typeof reply !== 'object') return;
  const text = reply.message || reply.error;
  if (text) say(text, reply.ok === false || (reply.error && reply.ok === undefined) ? 'error' : 'ok');
}

// Runs one user action: the button shows it is busy, a failed call is shown as a message.
async function action(button, fn) {
  if (button) { button.disabled = true; button.classList.add('busy'); }
  try {
    return await fn();
  } catch (e) {
    say(e.message, 'error');
    return undefined;
  } finally {
    if (button) { button.classList.remove('busy'); button.disabled = false; }
    updateButtons();
  }
}

// ---------- line chart on a canvas ----------

class LineChart {
  constructor(canvas) {
    this.canvas = canvas;
    this.points = [];
    this.refLine = null;
    this.emptyText = '暂无数据';
    new ResizeObserver(() => this.draw()).observe(canvas);
  }
  set(points, refLine) {
    this.points = points;
    this.refLine = refLine;
    this.draw();
  }
  draw() {
    const c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = c.clientWidth, h = c.clientHeight;
    if (!w || !h) return;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    const g = c.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const pts = this.points;
    const left = 34, right = 8, top = 6, bottom = 18;
    const pw = w - left - right, ph = h - top - bottom;
    let ymax = Math.max(10, this.refLine || 0, ...pts.map((p) => p.y));
    ymax = Math.ceil(ymax / 10) * 10;
    const x0 = pts.length ? pts[0].x : 0;
    const x1 = pts.length > 1 ? pts[pts.length - 1].x : x0 + 1;
    const sx = (x) => left + ((x - x0) / (x1 - x0 || 1)) * pw;
    const sy = (y) => top + ph - (y / ymax) * ph;
    g.font = '11px sans-serif';
    g.fillStyle = '#8a94a6';
    g.strokeStyle = '#eceff4';
    g.lineWidth = 1;
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    for (const f of [0, 0.5, 1]) {
      const y = sy(ymax * f);
      g.beginPath(); g.moveTo(left, Math.round(y) + 0.5); g.lineTo(w - right, Math.round(y) + 0.5); g.stroke();
      g.fillText(String(Math.round(ymax * f)), left - 4, y);
    }
    if (this.refLine) {
      g.strokeStyle = '#f0b429';
      g.setLineDash([4, 3]);
      const y = Math.round(sy(this.refLine)) + 0.5;
      g.beginPath(); g.moveTo(left, y); g.lineTo(w - right, y); g.stroke();
      g.setLineDash([]);
    }
    if (!pts.length) {
      g.textAlign = 'center';
      g.fillText(this.emptyText, left + pw / 2, top + ph / 2);
      return;
    }
    g.textAlign = 'left';
    g.textBaseline = 'alphabetic';
    g.fillText(this.xLabel(x0), left, h - 4);
    g.textAlign = 'right';
    g.fillText(this.xLabel(x1), w - right, h - 4);
    g.strokeStyle = getComputedStyle(document.documentElement).getPropertyValue('--chart') || '#1f6feb';
    g.lineWidth = 1.6;
    g.lineJoin = 'round';
    g.beginPath();
    pts.forEach((p, i) => (i ? g.lineTo(sx(p.x), sy(p.y)) : g.moveTo(sx(p.x), sy(p.y))));
    if (pts.length === 1) g.arc(sx(pts[0].x), sy(pts[0].y), 2, 0, Math.PI * 2);
    g.stroke();
  }
  xLabel(x) { return (Math.round(x * 10) / 10) + ' s'; }
}

// ---------- state ----------

const state = {
  info: null,          // ConnectInfo of the phone in use
  running: false,
  livePoints: [],      // {x: seconds since page start, y: fps}
  liveBusy: false,
  history: [],
  selectedHistory: null,
  pendingDelete: null,
  result: null,
  runStartedAt: Date.now(),  // ms: a result finished after it belongs to the run this page follows
};
const t0 = performance.now();
let liveChart, seriesChart;

// ---------- connection ----------

function showConnection(info) {
  state.info = info || null;
  const badge = $('conn-badge');
  if (!info) {
    badge.className = 'badge idle';
    setText(badge, '未连接');
    badge.title = '当前连接的手机';
  } else {
    badge.className = 'badge ok';
    const parts = [info.model || '未知机型'];
    if (info.android) parts.push('Android ' + info.android);
    parts.push(info.serial);
    if (isNum(info.peak_hz) && info.peak_hz > 0) parts.push(fmt(info.peak_hz, 0) + ' Hz');
    setText(badge, parts.join(' · '));
    badge.title = 'SDK ' + info.sdk + '，最高刷新率 ' + fmt(info.max_hz) + ' Hz，latency ' +
      (info.latency_ok ? '可用' : '不可用');
  }
  state.livePoints = [];
  renderLive(null);
  renderDevices();
  updateButtons();
}

let lastDevices = [];
function renderDevices(devices) {
  if (devices) lastDevices = devices;
  const list = $('device-list');
  const items = lastDevices.map((d) => {
    const current = state.info && state.info.serial === d.serial;
    const bad = d.state !== 'device';
    return el('li', { class: 'device' + (current ? ' current' : '') },
      el('div', { class: 'dev-text' },
        el('div', { class: 'dev-model' }, d.model ? d.model.replace(/_/g, ' ') : (d.device || '未知机型')),
        el('div', { class: 'dev-serial', title: d.serial }, d.serial)),
      el('span', { class: 'state' + (bad ? ' bad' : ' device') }, d.state),
      el('button', {
        class: 'small', textContent: current ? '已连接' : '连接', disabled: current || state.running,
        onclick: (ev) => connectTo(d.serial, ev.currentTarget),
      }));
  });
  if (!items.length) items.push(el('li', { class: 'empty' }, '没有设备：用 USB 连接手机，或在下方连接 WiFi 地址'));
  list.replaceChildren(...items);
}

async function refreshDevices(button) {
  await action(button, async () => renderDevices(await api.devices()));
}

async function connectTo(serial, button) {
  await action(button, async () => {
    say('正在连接 ' + serial + ' …');
    const info = await api.connect(serial);
    showConnection(info);
    say('已连接 ' + serial + (info.model ? '（' + info.model + '）' : ''), 'ok');
  });
}

// A Reply that may carry a ConnectInfo (info) and a device list (devices).
function takeReply(reply) {
  sayReply(reply);
  if (reply && Array.isArray(reply.devices)) renderDevices(reply.devices);
  if (reply && reply.ok && reply.info) showConnection(reply.info);
}

async function oneClickWifi(button) {
  await action(button, async () => {
    say('正在切换到 WiFi，可能需要几十秒…');
    takeReply(await api.one_click_wifi());
    renderDevices(await api.devices());
  });
}

async function connectTyped(button) {
  await action(button, async () => {
    const reply = await api.connect_wifi($('wifi-addr').value);
    if (reply && !reply.ok && !reply.message) reply.message = '连接失败（adb 没有给出原因）';
    takeReply(reply);
  });
}

async function pair(button) {
  await action(button, async () => {
    const reply = await api.pair_wifi($('pair-addr').value, $('pair-code').value);
    if (reply && !reply.ok && !reply.message) reply.message = '配对失败（adb 没有给出原因）：请核对配对地址和配对码';
    takeReply(reply);
    if (reply && reply.ok) $('pair-code').value = '';
  });
}

async function loadSettings() {
  try {
    const s = await api.get_settings();
    showDual(s ? s.dual_cell : null);
    if (s && s.notice) say(s.notice, 'error');
  } catch (e) {
    say(e.message, 'error');
  }
}

function showDual(value) {
  $('dual-toggle').checked = value === true;
  setText($('dual-note'), value === null || value === undefined ? '（自动）' : '');
}

async function toggleDual() {
  const box = $('dual-toggle');
  const wanted = box.checked;
  box.disabled = true;
  try {
    const reply = await api.set_dual(wanted);
    if (!reply.ok) {
      box.checked = !wanted;
      say(reply.message, 'error');
      return;
    }
    showDual(reply.dual);
    say(reply.dual ? '双电芯功耗：开（功耗按两倍计算）' : '双电芯功耗：关', 'ok');
  } catch (e) {
    box.checked = !wanted;
    say(e.message, 'error');
  } finally {
    box.disabled = false;
  }
}

// ---------- live view ----------

// How the live rate was measured: from the layer's frame times, or from its frame counter.
const LIVE_SOURCE_NOTE = { latency: ' · 按帧时间戳', counter: ' · 按帧计数器' };

function renderLive(rec) {
  const fpsEl = $('live-fps');
  if (!rec || rec.error) {
    fpsEl.replaceChildren('—');
    for (const id of ['live-power', 'live-soc', 'live-batt', 'live-cpu', 'live-gpu']) setText($(id), '—');
    setText($('live-cpu-freq'), '');
    setText($('live-state'), rec && rec.error ? rec.error : (state.info ? '' : '未连接设备'));
    if (!state.running) liveChart && liveChart.set(state.livePoints, null);
    return;
  }
  const s = rec.fps || {};
  if (s.available === false) {
    // This phone's SurfaceFlinger gives no frame counter for the app in front.
    if (!fpsEl.querySelector('.na')) fpsEl.replaceChildren(el('span', { class: 'na', title: '读不到前台应用图层的帧计数' }, '不可用'));
  } else {
    fpsEl.replaceChildren(isNum(s.fps) ? fmt(s.fps, 1) : '—');
  }
  const power = rec.power || {};
  setText($('live-power'), isNum(power.power_mw) ? fmt(power.power_mw / 1000, 2) : '—');
  setText($('live-soc'), fmt(rec.soc_temp_c, 1));
  setText($('live-batt'), fmt(rec.battery_temp_c, 1));
  const cpu = rec.cpu || {};
  setText($('live-cpu'), fmt(cpu.load_pct, 1));
  setText($('live-cpu-freq'), isNum(cpu.avg_freq_mhz) ? '平均 ' + cpu.avg_freq_mhz + ' MHz' : '');
  setText($('live-gpu'), fmt((rec.gpu || {}).util_pct, 1));
  const layer = s.layer ? '图层：' + s.layer : (s.available === false ? '未找到前台应用的图层' : '');
  setText($('live-state'), layer + (LIVE_SOURCE_NOTE[s.source] || ''));
  if (isNum(s.fps)) {
    state.livePoints.push({ x: (performance.now() - t0) / 1000, y: s.fps });
    if (state.livePoints.length > 120) state.livePoints.shift();
  }
  if (!state.running) {
    setText($('chart-title'), '实时帧率');
    liveChart.set(state.livePoints, isNum(s.peak_hz) && s.peak_hz > 0 ? s.peak_hz : null);
  }
}

async function liveLoop() {
  for (;;) {
    if (state.info && !state.running && !document.hidden) {
      try {
        renderLive(await api.live());
      } catch (e) {
        setText($('live-state'), e.message);
      }
      await sleep(1000);
    } else {
      await sleep(400);
    }
  }
}

// ---------- benchmark run ----------

const PHASE_IDLE = '空闲';

// While a run goes its phone stays put: every control that would connect is disabled.
function updateButtons() {
  $('btn-start').disabled = state.running;
  $('btn-stop').disabled = !state.running;
  $('btn-force').disabled = !state.running;
  for (const id of ['btn-oneclick', 'btn-wifi-connect', 'btn-pair']) $(id).disabled = state.running;
  for (const button of document.querySelectorAll('#device-list button')) {
    button.disabled = state.running || button.closest('li').classList.contains('current');
  }
}

async function startRun(button) {
  const seconds = Math.max(0, Math.trunc(Number($('seconds').value) || 0));
  const mode = $('mode').value;
  const usePerfetto = mode !== 'quick';
  await action(button, async () => {
    state.runStartedAt = Date.now();
    const reply = await api.start_benchmark(seconds, usePerfetto, usePerfetto ? mode : 'perfetto');
    if (!reply.ok) {
      say(reply.error, 'error');
      return;
    }
    say('测试开始：' + $('mode').selectedOptions[0].textContent + '，' + (seconds ? seconds + ' 秒' : '直到手动停止'), 'ok');
    $('run-error').hidden = true;
    beginRunView();
  });
}

function beginRunView() {
  state.running = true;
  document.querySelector('.cards').classList.add('paused');
  setText($('live-state'), '测试进行中，实时数据暂停');
  updateButtons();
  setText($('chart-title'), '测试中的帧率（帧计数器）');
  liveChart.emptyText = '本次采集没有帧计数器曲线';
  liveChart.set([], null);
  statusLoop();
}

async function stopRun(button) {
  await action(button, async () => {
    await api.stop_benchmark();
    say('已请求停止，正在收尾…');
  });
}

async function forceStop(button) {
  await action(button, async () => {
    const reply = await api.force_stop();
    if (reply && reply.ok === false) say(reply.message, 'error');
    else say('已强制停止采集', 'error');
  });
}

function renderStatus(st) {
  setText($('run-phase'), st.phase || (st.running ? '准备' : PHASE_IDLE));
  const progress = isNum(st.progress) ? st.progress : 0;
  setText($('run-progress'), String(progress));
  $('run-progress-bar').style.width = Math.max(0, Math.min(100, progress)) + '%';
  setText($('run-elapsed'), fmt(st.elapsed, 1));
  setText($('run-trace'), fmt(st.trace_mb, 1));
  setText($('run-segment'), String(st.segment || 0));
  setText($('run-hz'), isNum(st.hz) && st.hz > 0 ? fmt(st.hz, 0) : '—');
  if (st.running && Array.isArray(st.fps_series)) {
    liveChart.set(st.fps_series.map((y, i) => ({ x: i, y })), isNum(st.hz) && st.hz > 0 ? st.hz : null);
  }
}

let statusLooping = false;
async function statusLoop() {
  if (statusLooping) return;
  statusLooping = true;
  try {
    for (;;) {
      let st;
      try {
        st = await api.status();
      } catch (e) {
        setText($('run-phase'), e.message);
        await sleep(1000);
        continue;
      }
      renderStatus(st);
      if (!st.running) {
        state.running = false;
        liveChart.emptyText = '暂无数据';
        document.querySelector('.cards').classList.remove('paused');
        setText($('live-state'), '');
        updateButtons();
        await finishRun(st);
        return;
      }
      await sleep(500);
    }
  } finally {
    statusLooping = false;
  }
}

async function finishRun(st) {
  if (st.error) {
    const box = $('run-error');
    box.textContent = '测试失败：' + st.error;
    box.hidden = false;
    say('测试失败：' + st.error, 'error');
    // The phone went away during the run: it is no longer connected, and what the run
    // gathered before may have been kept as an interrupted entry.
    if (st.error.startsWith('设备已断开')) {
      showConnection(null);
      await showInterrupted();
    }
    return;
  }
  try {
    const res = await api.result();
    if (res) {
      showResult(res);
      const unsaved = (res.save_errors || {}).history;
      if (unsaved) say('测试完成，但' + unsaved, 'error');
      else say('测试完成', 'ok');
      followFinalization(res);
    }
  } catch (e) {
    say(e.message, 'error');
  }
  refreshHistory();
}

// The interrupted result of the run that just ended, shown with its warning.
async function showInterrupted() {
  try {
    const res = await api.result();
    if (res && res.interrupted && res.finished_at * 1000 >= state.runStartedAt) showResult(res);
  } catch (e) {
    // The failure stays the message; the history below still lists what was kept.
  }
  refreshHistory();
}

// ---------- result ----------

const SOURCE_NAMES = {
  latency: 'SurfaceFlinger latency',
  frametimeline: 'Perfetto FrameTimeline',
  release: 'Perfetto 缓冲释放',
  counter: '帧计数器（快速模式）',
  none: '无（未采到分段）',
};

// Shown statistics: key, label, unit, headline (shown first, larger), what it means (on hover).
const STAT_ROWS = [
  ['avg_fps', '平均帧率', 'fps', true, '(帧数 - 1) ÷ 有效时长，不超过屏幕刷新率'],
  ['median_fps', '中位帧率', 'fps', true, '1000 ÷ 帧间隔的中位数'],
  ['low_1pct_fps', '1% Low', 'fps', true, '最慢 1% 帧间隔的平均值换算成帧率'],
  ['low_01pct_fps', '0.1% Low', 'fps', true, '最慢 0.1% 帧间隔的平均值换算成帧率'],
  ['app_jank', '卡顿', '次', true,
    '按应用自身节奏判定：帧间隔超过前三帧平均的 2 倍且超过 83.3 ms（电影两帧）；每段的前三帧不判定'],
  ['app_big_jank', '严重卡顿', '次', true, '同“卡顿”，且帧间隔超过 125 ms（电影三帧）；也计入卡顿'],
  ['stutter_pct', '卡顿时长占比', '%', true, '卡顿帧间隔之和占有效时长的比例'],
  ['app_jank_per_10min', '每 10 分钟卡顿', '次', false, '卡顿次数按有效时长折算到 10 分钟'],
  ['app_big_jank_per_10min', '每 10 分钟严重卡顿', '次', false, '严重卡顿次数按有效时长折算到 10 分钟'],
  ['low_integral_fps', '积分 1% Low', 'fps', false, '从最慢的帧间隔累加到有效时长 1% 时的那个间隔换算成帧率'],
  ['avg_fps_sampled', '每秒平均帧率', 'fps', false, '逐秒帧率曲线的平均值'],
  ['smooth_pct', '流畅度', '%', false, '帧间隔不超过 2 个刷新周期的比例'],
  ['low_fps_pct', '低帧占比', '%', false, '帧间隔超过 2 个刷新周期的比例'],
  ['jitter_pct', '帧间隔抖动', '%', false, '帧间隔偏离中位数 10% 以上的比例'],
  ['jank_late', '轻微延迟（按刷新率）', '次', false, '帧间隔超过 1.05 个刷新周期的次数'],
  ['jank', '卡顿（按刷新率）', '次', false, '帧间隔超过 1.5 个刷新周期的次数；应用帧率低于刷新率时几乎每帧都算'],
  ['big_jank', '严重卡顿（按刷新率）', '次', false, '帧间隔超过 3 个刷新周期的次数'],
  ['dropped_vsync', '丢失 vsync', '个', false, '每个帧间隔比 1 个刷新周期多出的周期数之和'],
  ['buffer_stuffing', '缓冲堆积', '次', false, '同一刷新周期内出现两帧以上的次数'],
  ['p50_ms', 'P50 帧间隔', 'ms', false, '一半的帧间隔不超过此值'],
  ['p90_ms', 'P90 帧间隔', 'ms', false, '90% 的帧间隔不超过此值'],
  ['p95_ms', 'P95 帧间隔', 'ms', false, '95% 的帧间隔不超过此值'],
  ['p99_ms', 'P99 帧间隔', 'ms', false, '99% 的帧间隔不超过此值'],
  ['max_ms', '最长帧间隔', 'ms', false, '测试中最长的一次帧间隔'],
  ['stdev_ms', '帧间隔标准差', 'ms', false, '帧间隔的总体标准差，越小越稳'],
  ['frames', '帧数', '', false, '去重后的帧数'],
  ['segments', '分段数', '', false, '参与统计的采集分段数'],
  ['span_s', '有效时长', 's', false, '所有帧间隔之和（分段之间的空档不计）'],
  ['refresh_hz', '刷新率', 'Hz', false, '测试开始时屏幕的刷新率'],
];

// What the run cost the phone (the reply's `figures`, computed by the program): key, label,
// unit, what it means (on hover). The CPU frequency gets one cell per cluster.
const FIGURE_ROWS = [
  ['avg_power_w', '平均功耗', 'W', '整机每秒功耗的平均值（不计没有读数的秒）；充电时不代表真实耗电'],
  ['peak_power_w', '峰值功耗', 'W', '每秒功耗中最高的一次'],
  ['frame_power_w', 'FramePower', 'W', '平均功耗 ÷ 平均帧率：每 1 fps 所花的功耗，越低越省电'],
  ['max_temp_c', '最高电池温度', '°C', '测试中电池温度的最高值'],
  ['max_soc_temp_c', '最高 SoC 温度', '°C', 'CPU、GPU 等芯片温区在测试中的最高温度'],
  ['cpu_load_pct', 'CPU 平均负载', '%', '所有核心忙碌时间占比，按秒平均'],
  ['cpu_freq_mhz', '频率', 'MHz', '该簇 CPU 每秒当前频率的平均值'],
  ['gpu_load_pct', 'GPU 平均负载', '%', 'GPU 忙碌时间占比，按秒平均'],
];

function statCell(key, label, value, unit, meaning, headline) {
  const text = value === null || value === undefined ? '—' : String(value) + (unit ? ' ' + unit : '');
  return el('div', { class: 'stat' + (headline ? ' headline' : ''), title: meaning, dataset: { key } },
    el('span', { class: 'k' }, label), el('span', { class: 'v' }, text));
}

function figureCells(figures) {
  const cells = [];
  for (const [key, label, unit, meaning] of FIGURE_ROWS) {
    if (!(key in figures)) continue;
    if (key !== 'cpu_freq_mhz') {
      cells.push(statCell(key, label, figures[key], unit, meaning));
      continue;
    }
    for (const c of figures[key]) cells.push(statCell(key, c.cluster + label, c.mhz, unit, c.cluster + '：' + meaning));
  }
  return cells;
}

// What the shown result's figures and files cannot be trusted for: time without frames,
// and files that could not be written (the data stays here to export again).
function showWarnings(res) {
  const warnings = [...(res.warnings || [])];
  for (const text of Object.values(res.save_errors || {}))
    warnings.push(text + '（数据仍在本页，可重新导出 CSV 或生成报告图）');
  $('result-warnings').replaceChildren(...warnings.map((w) => el('div', { class: 'warn' }, '⚠ ' + w)));
}

// The CSV and the report image are written after the run ends: their failures come later.
async function followFinalization(res) {
  const done = (r) => r.report_png || (r.save_errors || {}).report;
  for (let i = 0; i < 60 && !done(res); ++i) {
    await sleep(2000);
    if (!state.result || state.result.finished_at !== res.finished_at) return;
    try {
      res = (await api.result()) || res;
    } catch (e) {
      continue;
    }
    if (!state.result || state.result.finished_at !== res.finished_at) return;
    state.result = res;
    showWarnings(res);
  }
}

function showResult(res) {
  state.result = res;
  $('result-empty').hidden = true;
  $('result-body').hidden = false;
  const stats = res.stats || {};
  const meta = [];
  if (res.pkg) meta.push(res.pkg);
  if (res.start_time) meta.push(res.start_time.replace('_', ' '));
  if (isNum(res.wall_s)) meta.push('实测 ' + fmt(res.wall_s, 1) + ' s');
  meta.push(SOURCE_NAMES[res.source] || res.source || '');
  setText($('result-meta'), meta.filter(Boolean).join(' · '));
  let decision = res.decision || '';
  if (res.trace_gaps > 0) decision += (decision ? '；' : '') + '有 ' + res.trace_gaps + ' 秒帧数据可能缺失';
  setText($('result-decision'), decision);
  showWarnings(res);
  const cells = [];
  if (stats.error) cells.push(el('div', { class: 'stat-error' }, '统计失败：' + stats.error));
  for (const [key, label, unit, headline, meaning] of STAT_ROWS) {
    if (!(key in stats)) continue;
    let v = stats[key];
    if (unit === 'Hz' && isNum(v)) v = Math.round(v * 100) / 100;
    cells.push(statCell(key, label, v, unit, meaning, headline));
  }
  $('stats').replaceChildren(...cells);
  const figures = figureCells(res.figures || {});
  $('figures').replaceChildren(...figures);
  $('figures-box').hidden = figures.length === 0;
  const series = Array.isArray(res.series) ? res.series : [];
  seriesChart.set(series.map((p) => ({ x: p.t, y: p.fps })), isNum(res.refresh_hz) ? res.refresh_hz : null);
  $('report-box').hidden = true;
}

async function renderReport(button) {
  await action(button, async () => {
    say('正在生成报告图…');
    const reply = await api.render_report($('report-low1').checked);
    sayReply(reply);
    if (!reply.ok) return;
    const img = $('report-img');
    await new Promise((resolve) => {
      img.onload = img.onerror = resolve;
      img.src = reply.url;
    });
    setText($('report-path'), '已保存：' + reply.path);
    $('report-box').hidden = false;
    if (!reply.message) say('报告图已生成：' + reply.path, 'ok');
    refreshHistory();
  });
}

async function exportCsv(button) {
  await action(button, async () => {
    const path = $('csv-path').value.trim();
    const reply = await api.export_csv(path || null);
    if (reply.ok) say('CSV 已导出：' + reply.path, 'ok');
    else sayReply(reply);
  });
}

// ---------- history ----------

async function refreshHistory(button) {
  await action(button, async () => {
    state.history = await api.history_list();
    renderHistory();
  });
}

function renderHistory() {
  const rows = state.history.map((h) => {
    const pending = state.pendingDelete === h.id;
    const length = isNum(h.wall_s) && h.wall_s > 0 ? h.wall_s : h.span_s;
    const withUnit = (v, unit, digits) => (isNum(v) ? fmt(v, digits) + ' ' + unit : '—');
    return el('tr', { class: state.selectedHistory === h.id ? 'selected' : '', dataset: { id: h.id } },
      el('td', null, h.start_time ? h.start_time.replace('_', ' ') : h.time || h.id),
      el('td', null, [h.model, h.pkg].filter(Boolean).join(' · ') || '—'),
      el('td', null, SOURCE_NAMES[h.source] || h.source || '—'),
      el('td', h.interrupted ? { class: 'warn-text', title: '测试中断：设备已断开（' + h.interrupted + '）' } : null,
        withUnit(length, 's', 1) + (h.interrupted ? '（中断）' : '')),
      el('td', null, withUnit(h.avg_fps, 'fps')),
      el('td', null, withUnit(h.low_1pct_fps, 'fps')),
      el('td', null, isNum(h.app_jank) ? String(h.app_jank) : '—'),
      el('td', null, withUnit(h.avg_power_w, 'W', 2)),
      el('td', null, withUnit(h.max_temp_c, '°C', 1)),
      el('td', { class: 'ops' },
        el('button', { class: 'small view', textContent: '查看', onclick: (ev) => showHistoryImage(h, ev.currentTarget) }),
        el('button', {
          class: 'small danger delete', textContent: pending ? '确认删除' : '删除',
          onclick: (ev) => deleteHistory(h, ev.currentTarget),
        })));
  });
  if (!rows.length) rows.push(el('tr', null, el('td', { colSpan: 10, class: 'empty' }, '还没有历史记录')));
  $('history-list').replaceChildren(...rows);
}

async function showHistoryImage(h, button) {
  await action(button, async () => {
    state.selectedHistory = h.id;
    renderHistory();
    // The full statistics and curve of the run go to the result panel; its picture shows here.
    const record = await api.history_record(h.id);
    if (record.ok) showResult(record.data);
    const reply = await api.history_image(h.id);
    $('history-view').hidden = false;
    setText($('history-view-title'), '报告图 · ' + (h.time || h.id));
    const img = $('history-img');
    const err = $('history-view-error');
    if (reply.ok) {
      img.src = reply.data;
      img.hidden = false;
      err.hidden = true;
    } else {
      img.hidden = true;
      img.removeAttribute('src');
      err.textContent = reply.error;
      err.hidden = false;
      sayReply(reply);
    }
  });
}

async function deleteHistory(h, button) {
  if (state.pendingDelete !== h.id) {
    // Deleting asks once more on the same button, without a blocking dialog.
    state.pendingDelete = h.id;
    renderHistory();
    setTimeout(() => {
      if (state.pendingDelete === h.id) { state.pendingDelete = null; renderHistory(); }
    }, 4000);
    return;
  }
  state.pendingDelete = null;
  await action(button, async () => {
    const reply = await api.history_delete(h.id);
    if (reply && reply.ok === false) sayReply(reply);
    else say('已删除记录 ' + (h.time || h.id), 'ok');
    if (state.selectedHistory === h.id) closeHistoryImage();
    state.history = await api.history_list();
    renderHistory();
  });
}

function closeHistoryImage() {
  state.selectedHistory = null;
  $('history-view').hidden = true;
  $('history-img').removeAttribute('src');
  renderHistory();
}

async function openHistoryFolder(button) {
  await action(button, async () => {
    const reply = await api.history_folder();
    if (reply.ok) say('已打开文件夹：' + reply.path, 'ok');
    else sayReply(reply);
  });
}

// ---------- tabs ----------

function showTab(name) {
  for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.tab === name);
  $('tab-test').hidden = name !== 'test';
  $('tab-history').hidden = name !== 'history';
  if (name === 'history') refreshHistory();
}

// ---------- start ----------

async function start() {
  liveChart = new LineChart($('live-chart'));
  seriesChart = new LineChart($('series-chart'));
  liveChart.set([], null);

  const bind = (id, fn) => $(id).addEventListener('click', (ev) => fn(ev.currentTarget));
  bind('btn-refresh', refreshDevices);
  bind('btn-oneclick', oneClickWifi);
  bind('btn-wifi-connect', connectTyped);
  bind('btn-pair', pair);
  bind('btn-start', startRun);
  bind('btn-stop', stopRun);
  bind('btn-force', forceStop);
  bind('btn-report', renderReport);
  bind('btn-csv', exportCsv);
  bind('btn-history-refresh', refreshHistory);
  bind('btn-history-folder', openHistoryFolder);
  bind('btn-history-close', closeHistoryImage);
  $('dual-toggle').addEventListener('change', toggleDual);
  $('wifi-addr').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') connectTyped($('btn-wifi-connect')); });
  $('pair-code').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') pair($('btn-pair')); });
  for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => showTab(b.dataset.tab));

  updateButtons();
  renderLive(null);
  loadSettings();
  refreshHistory();
  // A run already in progress (the page was reloaded) is followed again.
  try {
    const st = await api.status();
    renderStatus(st);
    if (st.running) beginRunView();
    else {
      const res = await api.result();
      if (res) showResult(res);
    }
  } catch (e) {
    say(e.message, 'error');
  }

  const badge = $('conn-badge');
  badge.className = 'badge busy';
  setText(badge, '正在重连 WiFi 手机…');
  try {
    const info = await api.auto_connect();
    if (info && info.ok === false) {
      // A run is going (the page was reloaded): it keeps its phone, and the page follows it.
      badge.className = 'badge busy';
      setText(badge, info.message);
    } else {
      showConnection(info);
      if (info) say('已自动连接 ' + info.serial, 'ok');
    }
  } catch (e) {
    showConnection(null);
    say(e.message, 'error');
  }
  await refreshDevices();
  liveLoop();
}

start();
