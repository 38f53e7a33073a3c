// Corvane's page: everything a user does goes through the operations of the script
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

const two = (n) => String(n).padStart(2, '0');

// A message, with an optional detail line below it (the original words of an outside tool).
function say(text, kind, detail) {
  if (!text) return;
  const list = $('messages');
  const now = new Date();
  const t = [now.getHours(), now.getMinutes(), now.getSeconds()].map(two).join(':');
  list.prepend(el('li', { class: kind || '' }, el('time', null, t), String(text),
    detail ? el('div', { class: 'detail' }, String(detail)) : null));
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

// Wall-clock seconds as the local time's mm:ss.
function clockLabel(x) {
  const d = new Date(x * 1000);
  return two(d.getMinutes()) + ':' + two(d.getSeconds());
}

// Points further apart than `gapS` (a pause, a run) are not joined: the line breaks there.
class LineChart {
  constructor(canvas, { xLabel = (x) => (Math.round(x * 10) / 10) + ' s', gapS = Infinity } = {}) {
    this.canvas = canvas;
    this.points = [];
    this.refLine = null;
    this.xLabel = xLabel;
    this.gapS = gapS;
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
    pts.forEach((p, i) => {
      const joined = i > 0 && p.x - pts[i - 1].x <= this.gapS;
      if (joined) g.lineTo(sx(p.x), sy(p.y));
      else g.moveTo(sx(p.x), sy(p.y));
      // A lone reading between two breaks still shows, as a dot.
      const alone = !joined && (i === pts.length - 1 || pts[i + 1].x - p.x > this.gapS);
      if (alone) { g.arc(sx(p.x), sy(p.y), 1.5, 0, Math.PI * 2); g.moveTo(sx(p.x), sy(p.y)); }
    });
    g.stroke();
  }
}

// ---------- state ----------

const state = {
  info: null,          // ConnectInfo of the phone in use
  link: 'none',        // how that phone stands in adb's list: ready, gone, unauthorized, offline…
  phones: [],          // the last listing, grouped into phones (PhoneEntry records)
  connecting: false,   // a connect is on its way: the listing does not start another
  running: false,
  livePoints: [],      // {x: wall-clock seconds, y: fps}
  history: [],
  selectedHistory: null,
  pendingDelete: null,
  result: null,
  comparePicks: [],    // history ids chosen for a comparison, at most two, the older first
  scenes: [],          // the scenes marked in the run this page follows: "name（12.3 s）"
  runStartedAt: Date.now(),  // ms: a result finished after it belongs to the run this page follows
};
let liveChart, seriesChart;

// Runs `fn` on a fixed one-second clock, whatever a call takes: a tick that finds the last
// call still out is skipped, never doubled.
function everySecond(fn) {
  let busy = false;
  setInterval(async () => {
    if (busy) return;
    busy = true;
    try { await fn(); } finally { busy = false; }
  }, 1000);
}

// ---------- connection ----------

const ASK_TO_ALLOW = '请在手机上允许 USB 调试';
const STATE_WORDS = { device: '就绪', unauthorized: '未授权', offline: '离线' };
const LINK_NAMES = { usb: 'USB', wifi: 'WiFi', wireless: '无线调试' };

// What to tell the user of a phone that cannot be used as it stands.
function notReadyText(link) {
  if (link === 'unauthorized') return ASK_TO_ALLOW;
  if (link === 'offline') return '手机已离线：请重新插拔 USB 线，或在手机上关闭再打开 USB 调试';
  if (link === 'gone') return '手机已断开';
  return 'adb 状态：' + link;
}

const linkOf = (serial) => {
  for (const p of state.phones) for (const l of p.links) if (l.serial === serial) return l;
  return null;
};
const phoneOf = (serial) => state.phones.find((p) => p.links.some((l) => l.serial === serial)) || null;
const ready = () => Boolean(state.info) && state.link === 'ready';

function renderBadge() {
  const badge = $('conn-badge');
  const info = state.info;
  if (info && state.link === 'ready') {
    badge.className = 'badge ok';
    const parts = [info.model || '未知机型'];
    if (info.android) parts.push('Android ' + info.android);
    parts.push(info.serial);
    if (isNum(info.peak_hz) && info.peak_hz > 0) parts.push(fmt(info.peak_hz, 0) + ' Hz');
    setText(badge, parts.join(' · '));
    badge.title = 'SDK ' + info.sdk + '，最高刷新率 ' + fmt(info.max_hz) + ' Hz，latency ' +
      (info.latency_ok ? '可用' : '不可用');
    return;
  }
  badge.title = '当前连接的手机';
  if (info) {
    badge.className = 'badge bad';
    setText(badge, notReadyText(state.link) + ' · ' + (info.model || info.serial));
    return;
  }
  // No phone in use: several ready ones wait for the user's choice; else a listed phone that
  // waits for its user says so.
  if (state.phones.some((p) => p.pick)) {
    badge.className = 'badge idle';
    setText(badge, '未连接：请在设备列表中选择手机');
    return;
  }
  const waiting = state.phones.find((p) => p.state === 'unauthorized') || state.phones.find((p) => p.state === 'offline');
  badge.className = waiting ? 'badge bad' : 'badge idle';
  setText(badge, waiting ? notReadyText(waiting.state) : '未连接');
}

function showConnection(info) {
  state.info = info || null;
  state.link = info ? 'ready' : 'none';
  // A page reloaded during a run finds the run's phone: the run's live view stays.
  if (!state.running) {
    state.livePoints = [];
    renderLive(null);
  }
  renderBadge();
  renderDevices();
  updateButtons();
}

let shownDevices = '';
function renderDevices() {
  const list = $('device-list');
  const inUse = state.info ? state.info.serial : null;
  // Redrawn only when something changed: a button under the pointer stays where it is.
  const shown = JSON.stringify([state.phones, inUse, state.link, state.running]);
  if (shown === shownDevices) return;
  shownDevices = shown;
  const items = state.phones.map((p) => {
    const current = p.links.some((l) => l.serial === inUse);
    const links = p.links.map((l) => {
      const name = LINK_NAMES[l.kind] + (l.kind === 'usb' ? '' : ' ' + l.serial);
      const text = name + (l.state === 'device' ? '' : '（' + (STATE_WORDS[l.state] || l.state) + '）');
      const using = l.serial === inUse;
      const switchable = current && !using && l.state === 'device' && !state.running;
      return el(switchable ? 'button' : 'span', {
        class: 'link' + (using ? ' in-use' : '') + (l.state === 'device' ? '' : ' bad'),
        title: using ? '正在使用这个连接' : (switchable ? '改用这个连接' : l.serial),
        textContent: text,
        onclick: switchable ? (ev) => connectTo(l.serial, ev.currentTarget) : undefined,
      });
    });
    return el('li', { class: 'device' + (current ? ' current' : ''), dataset: { id: p.id } },
      el('div', { class: 'dev-text' },
        // adb's listing writes the model with '_' for what it does not keep; the phone in use
        // has told its own.
        el('div', { class: 'dev-model' }, (current && state.info.model) || p.model || '未知机型'),
        el('div', { class: 'dev-serial', title: p.id }, p.id),
        el('div', { class: 'links' }, ...links),
        p.state === 'device' ? null : el('div', { class: 'dev-hint' }, notReadyText(p.state))),
      el('span', { class: 'state' + (p.state === 'device' ? ' device' : ' bad') }, STATE_WORDS[p.state] || p.state),
      el('button', {
        class: 'small connect', textContent: current && ready() ? '已连接' : '连接',
        disabled: (current && ready()) || state.running || !p.pick,
        onclick: (ev) => connectTo(p.pick, ev.currentTarget),
      }));
  });
  if (!items.length) items.push(el('li', { class: 'empty' }, '没有设备：用 USB 连接手机，或在下方连接 WiFi 地址'));
  list.replaceChildren(...items);
}

// Follows adb's list: the phone in use stays shown as connected only while one of its
// transports is ready (another ready transport of the same phone takes over by itself), and a
// single ready phone is taken into use when none is.
async function followPhones(phones) {
  state.phones = phones;
  const info = state.info;
  if (info && !state.connecting) {
    const link = linkOf(info.serial);
    const phone = phoneOf(info.serial);
    const was = state.link;
    if (link && link.state === 'device') {
      // A phone that comes back is connected afresh: its app and layer may have changed.
      if (was !== 'ready' && !state.running) return connectTo(info.serial, null, 'back');
    } else if (phone && phone.pick && !state.running) {
      return connectTo(phone.pick, null, 'switch');
    } else {
      state.link = link ? link.state : 'gone';
      if (was === 'ready') {
        say(notReadyText(state.link) + '：' + (info.model || info.serial), 'error');
        // The last readings are no longer the phone's: the cards say why instead.
        if (!state.running) {
          renderLive(null);
          setText($('live-state'), notReadyText(state.link));
        }
      }
    }
  }
  if ((!state.info || state.link === 'gone') && !state.running && !state.connecting) {
    const usable = phones.filter((p) => p.pick);
    if (usable.length === 1) return connectTo(usable[0].pick, null, 'auto');
  }
  renderBadge();
  renderDevices();
  updateButtons();
}

async function refreshPhones() {
  try {
    await followPhones(await api.phones());
  } catch (e) {
    setText($('conn-badge'), e.message);
  }
}

// `why`: absent for the user's own choice, else auto (the only ready phone), switch (another
// connection of the phone in use) or back (the phone in use is listed as ready again).
async function connectTo(serial, button, why) {
  state.connecting = true;
  try {
    await action(button, async () => {
      if (!why) say('正在连接 ' + serial + ' …');
      const info = await api.connect(serial);
      if (info && info.ok === false) {
        sayReply(info);
        return;
      }
      // A transport that adb lists as ready but whose phone does not answer is not connected.
      if (!info || (!info.model && !info.android && !info.sdk)) {
        say('手机没有回应：' + serial, 'error');
        showConnection(null);
        return;
      }
      showConnection(info);
      const lead = { auto: '已自动选择 ', switch: '已改用 ', back: '手机已重新连接 ' }[why] || '已连接 ';
      say(lead + serial + (info.model ? '（' + info.model + '）' : ''), 'ok');
    });
  } finally {
    state.connecting = false;
  }
}

// Shows a Reply whose message is adb's own words: in Chinese when the program knows them,
// adb's text below as the detail.
function sayAdbReply(reply) {
  if (reply && reply.message_zh) say(reply.message_zh, reply.ok === false ? 'error' : 'ok', reply.message);
  else sayReply(reply);
}

// A Reply that may carry a ConnectInfo (info) and a device list (devices).
async function takeReply(reply) {
  sayAdbReply(reply);
  if (reply && reply.ok && reply.info) showConnection(reply.info);
  await refreshPhones();
}

async function oneClickWifi(button) {
  await action(button, async () => {
    say('正在切换到 WiFi，可能需要几十秒…');
    await takeReply(await api.one_click_wifi());
  });
}

// The address as the program connects to it: the default port when none is typed.
function typedSerial(text) {
  const t = text.trim();
  return t.includes(':') ? t : t + ':5555';
}

async function connectTyped(button) {
  await action(button, async () => {
    const typed = $('wifi-addr').value;
    const reply = await api.connect_wifi(typed);
    if (reply && !reply.ok && !reply.message) reply.message = '连接失败（adb 没有给出原因）';
    await takeReply(reply);
    // The user asked for this phone: it is taken into use.
    if (reply && reply.ok && !state.running) await connectTo(typedSerial(typed), null, 'switch');
  });
}

async function pair(button) {
  await action(button, async () => {
    const reply = await api.pair_wifi($('pair-addr').value, $('pair-code').value);
    if (reply && !reply.ok && !reply.message) reply.message = '配对失败（adb 没有给出原因）：请核对配对地址和配对码';
    await takeReply(reply);
    if (reply && reply.ok) $('pair-code').value = '';
  });
}

const RUN_MODES = ['perfetto', 'frametimeline', 'quick'];

async function loadSettings() {
  try {
    const s = await api.get_settings();
    showDual(s ? s.dual_cell : null);
    // The run's length and source as the last start or change left them.
    if (s && Number.isInteger(s.run_seconds) && s.run_seconds >= 0) $('seconds').value = String(s.run_seconds);
    if (s && RUN_MODES.includes(s.run_mode)) $('mode').value = s.run_mode;
    if (s && s.notice) say(s.notice, 'error');
  } catch (e) {
    say(e.message, 'error');
  }
}

// The dual-cell setting: true, false, or null for automatic.
const dualChoice = (value) => (value === true ? 'on' : value === false ? 'off' : 'auto');

function showDual(value) {
  $('dual-select').value = dualChoice(value);
}

const DUAL_SAID = {
  on: '双电芯功耗：开（功耗按两倍计算）',
  off: '双电芯功耗：关',
  auto: '双电芯功耗：自动（按电池节点数判断）',
};

async function chooseDual() {
  const select = $('dual-select');
  const wanted = select.value;
  select.disabled = true;
  try {
    const reply = wanted === 'auto' ? await api.set_dual_auto() : await api.set_dual(wanted === 'on');
    if (!reply.ok) {
      say(reply.message, 'error');
      await loadSettings();
      return;
    }
    showDual(reply.dual);
    say(DUAL_SAID[dualChoice(reply.dual)], 'ok');
  } catch (e) {
    say(e.message, 'error');
    await loadSettings();
  } finally {
    select.disabled = false;
  }
}

// The run's length and source are settings: kept as they are chosen.
function runSeconds() {
  return Math.min(86400, Math.max(0, Math.trunc(Number($('seconds').value) || 0)));
}

async function saveRunOptions() {
  try {
    const reply = await api.set_run_options(runSeconds(), $('mode').value);
    if (!reply.ok) say(reply.message, 'error');
  } catch (e) {
    say(e.message, 'error');
  }
}

// ---------- live view ----------

// How the live rate was measured: from the layer's frame times, or from its frame counter.
const LIVE_SOURCE_NOTE = { latency: ' · 按帧时间戳', counter: ' · 按帧计数器' };
const LIVE_WINDOW_S = 180;  // the live chart shows the last three minutes of wall-clock time

// The frame-rate card: a rate, '—', or 'not available' with why.
function showFps(fps, unavailableWhy) {
  const fpsEl = $('live-fps');
  if (unavailableWhy) {
    if (!fpsEl.querySelector('.na')) fpsEl.replaceChildren(el('span', { class: 'na', title: unavailableWhy }, '不可用'));
  } else {
    fpsEl.replaceChildren(isNum(fps) ? fmt(fps, 1) : '—');
  }
}

// The power, temperature and CPU/GPU cards: watts, degrees, percents and MHz (absent: '—').
function showCards({ watts, soc, batt, cpu, freqMhz, gpu } = {}) {
  setText($('live-power'), isNum(watts) ? fmt(watts, 2) : '—');
  setText($('live-soc'), fmt(soc, 1));
  setText($('live-batt'), fmt(batt, 1));
  setText($('live-cpu'), fmt(cpu, 1));
  setText($('live-cpu-freq'), isNum(freqMhz) ? '平均 ' + Math.round(freqMhz) + ' MHz' : '');
  setText($('live-gpu'), fmt(gpu, 1));
}

function showLiveState(text) {
  setText($('live-state'), text);
  $('live-state').title = text;
}

// Adds a reading to the live chart's points, which hold the last three minutes.
function addLivePoint(x, y) {
  state.livePoints.push({ x, y });
  while (state.livePoints.length && state.livePoints[0].x < x - LIVE_WINDOW_S) state.livePoints.shift();
}

function renderLive(rec) {
  if (!rec || rec.error) {
    showFps(null);
    showCards();
    setText($('live-state'), rec && rec.error ? rec.error : (state.info ? '' : '未连接设备'));
    if (!state.running) liveChart && liveChart.set(state.livePoints, null);
    return;
  }
  const s = rec.fps || {};
  // This phone's SurfaceFlinger gives no frame counter for the app in front.
  showFps(s.fps, s.available === false ? '读不到前台应用图层的帧计数' : null);
  const power = rec.power || {};
  const cpu = rec.cpu || {};
  showCards({
    watts: isNum(power.power_mw) ? power.power_mw / 1000 : null,
    soc: rec.soc_temp_c,
    batt: rec.battery_temp_c,
    cpu: cpu.load_pct,
    freqMhz: cpu.avg_freq_mhz,
    gpu: (rec.gpu || {}).util_pct,
  });
  const layer = s.layer ? '图层：' + s.layer : (s.available === false ? '未找到前台应用的图层' : '');
  showLiveState(layer + (LIVE_SOURCE_NOTE[s.source] || ''));
  if (isNum(s.fps)) addLivePoint(Date.now() / 1000, s.fps);
  if (!state.running) liveChart.set(state.livePoints, isNum(s.peak_hz) && s.peak_hz > 0 ? s.peak_hz : null);
}

// A run's metric row as the cards show it: power is stored in microwatts; the host sampler
// gives the average frequency, the collector each cluster's.
function rowCards(row) {
  const freqs = Array.isArray(row.freqs) ? row.freqs.filter(isNum) : [];
  const freqMhz = isNum(row.freq) ? row.freq : freqs.length ? freqs.reduce((a, b) => a + b, 0) / freqs.length : null;
  return {
    watts: isNum(row.power) ? row.power / 1e6 : null,
    soc: row.soc,
    batt: row.temp,
    cpu: row.cpu,
    freqMhz,
    gpu: row.gpu,
  };
}

// A rate older than this is no longer shown as the current one.
const RUN_FPS_STALE_S = 3;

// The live view while a run goes: its rates and metric rows as the status gives them, on the
// same wall-clock timeline as the readings between runs.
function renderRunLive(st) {
  const last = state.livePoints.length ? state.livePoints[state.livePoints.length - 1].x : -Infinity;
  const points = Array.isArray(st.live_fps) ? st.live_fps : [];
  for (const p of points) if (isNum(p.at) && isNum(p.fps) && p.at > last) addLivePoint(p.at, p.fps);
  const newest = points[points.length - 1];
  const fresh = newest && Date.now() / 1000 - newest.at < RUN_FPS_STALE_S;
  showFps(fresh ? newest.fps : null, st.live_source === 'none' ? '本机在测试中读不到帧计数，也没有可用的帧时间' : null);
  const rows = Array.isArray(st.metric_rows) ? st.metric_rows : [];
  if (rows.length) showCards(rowCards(rows[rows.length - 1]));
  const note = st.live_source === 'none' ? ' · 本机测试中没有实时帧率' : (LIVE_SOURCE_NOTE[st.live_source] || '');
  showLiveState('测试进行中' + note);
  liveChart.set(state.livePoints, isNum(st.hz) && st.hz > 0 ? st.hz : null);
}

// One reading a second between runs, on the clock of everySecond.
async function liveTick() {
  if (!ready() || state.running || document.hidden) return;
  try {
    const rec = await api.live();
    // The phone may have gone, or a run begun, while the reading was out.
    if (ready() && !state.running) renderLive(rec);
  } catch (e) {
    setText($('live-state'), e.message);
  }
}

// ---------- benchmark run ----------

const PHASE_IDLE = '空闲';

// While a run goes its phone stays put: every control that would connect is disabled.
function updateButtons() {
  // A run needs a phone that adb lists as ready.
  const start = $('btn-start');
  start.disabled = state.running || !ready();
  start.title = state.running || ready() ? '' : '请先连接一台就绪的手机';
  $('btn-stop').disabled = !state.running;
  $('btn-force').disabled = !state.running;
  $('btn-mark').disabled = !state.running;
  $('scene-label').disabled = !state.running;
  if (!state.running && forceArmed) disarmForceStop();
  for (const id of ['btn-oneclick', 'btn-wifi-connect', 'btn-pair']) $(id).disabled = state.running;
  if (state.running) for (const button of document.querySelectorAll('#device-list button')) button.disabled = true;
}

async function startRun(button) {
  const seconds = runSeconds();
  const mode = $('mode').value;
  const usePerfetto = mode !== 'quick';
  await action(button, async () => {
    state.runStartedAt = Date.now();
    await saveRunOptions();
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
  state.scenes = [];
  setText($('scene-list'), '');
  showLiveState('测试进行中');
  updateButtons();
  markPreviousResult('新的测试进行中');
  statusLoop();
}

// Starts a scene now; the run's figures are given per scene afterwards.
async function markScene(button) {
  const field = $('scene-label');
  const label = field.value.trim();
  if (!label) {
    say('请输入场景名称', 'error');
    field.focus();
    return;
  }
  await action(button, async () => {
    const reply = await api.mark(label);
    if (!reply.ok) {
      sayReply(reply);
      return;
    }
    state.scenes.push(reply.label + '（' + fmt(reply.at_s, 1) + ' s）');
    setText($('scene-list'), ['label1', ...state.scenes].join(' → '));
    field.value = '';
    say('已标记场景：' + reply.label, 'ok');
  });
  field.focus();
}

async function stopRun(button) {
  await action(button, async () => {
    await api.stop_benchmark();
    say('已请求停止，正在收尾…');
  });
}

// Forcing a stop throws the capture away: the button asks once more before it acts.
let forceArmed = null;
async function forceStop(button) {
  if (!forceArmed) {
    setText(button, '确认强制停止？');
    forceArmed = setTimeout(disarmForceStop, 4000);
    return;
  }
  disarmForceStop();
  await action(button, async () => {
    const reply = await api.force_stop();
    if (reply && reply.ok === false) say(reply.message, 'error');
    else say('已强制停止采集', 'error');
  });
}

function disarmForceStop() {
  clearTimeout(forceArmed);
  forceArmed = null;
  setText($('btn-force'), '强制停止');
}

// The result on screen while a new run goes, or under a failed one, is marked as the last
// run's; a new result clears the mark.
function markPreviousResult(why) {
  const mark = $('result-mark');
  mark.hidden = !why || $('result-body').hidden;
  setText(mark, why ? '上一次测试的结果（' + why + '）' : '');
  $('result-panel').classList.toggle('previous', !mark.hidden);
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
  if (st.running) renderRunLive(st);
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
    // The phone went away during the run: it is no longer connected, and the device list is
    // asked afresh (the last listing may still show it) before the failure is told.
    const lost = st.error.startsWith('设备已断开');
    if (lost) {
      showConnection(null);
      await refreshPhones();
    }
    const box = $('run-error');
    box.textContent = '测试失败：' + st.error;
    box.hidden = false;
    say('测试失败：' + st.error, 'error');
    markPreviousResult('本次测试失败');
    // What the run gathered before the loss may have been kept as an interrupted entry (shown
    // in place of the mark).
    if (lost) await showInterrupted();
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

// `hid`: the history entry shown, none for the current result.
function showResult(res, hid = null) {
  state.result = res;
  markPreviousResult(null);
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
  showScenes(res.scenes);
  loadFrames(hid);
  const series = Array.isArray(res.series) ? res.series : [];
  seriesChart.set(series.map((p) => ({ x: p.t, y: p.fps })), isNum(res.refresh_hz) ? res.refresh_hz : null);
  $('report-box').hidden = true;
}

// ---------- every frame ----------

let frameChart;

// Every frame of the shown result (or history entry `hid`): the chart over the whole run, the
// list of its janks, and the statistics of the stretch chosen on the chart.
async function loadFrames(hid) {
  const token = (state.frames = { hid, span: 0 });
  $('frames-box').hidden = true;
  $('frames-note').hidden = true;
  let reply;
  try {
    reply = await api.frame_range(hid, 0, 1e9, frameChart.columns());
  } catch (e) {
    return;
  }
  if (state.frames !== token) return;
  if (!reply.ok) {
    setText($('frames-note'), '逐帧帧时间：' + reply.message);
    $('frames-note').hidden = false;
    return;
  }
  token.span = reply.data.span_s;
  $('frames-box').hidden = false;
  frameChart.highlight = null;
  frameChart.show(reply.data);
  showJankList(reply.data.janks);
  showStretch(null);
}

async function fetchFrameRange(from, to, columns) {
  const token = state.frames;
  const reply = await api.frame_range(token.hid, from, to, columns);
  if (state.frames !== token) return null;
  if (!reply.ok) {
    sayReply(reply);
    return null;
  }
  return reply.data;
}

// The statistics of the stretch shown, or the hint to choose one when the whole run is shown.
async function showStretch(range) {
  const box = $('frame-stretch');
  if (!range) {
    setText(box, '在图上拖动选择一段，显示这一段的统计');
    return;
  }
  const token = state.frames;
  const reply = await api.frame_stats(token.hid, range.from_s, range.to_s);
  if (state.frames !== token) return;
  if (!reply.ok) {
    setText(box, reply.message);
    return;
  }
  const s = reply.data;
  const head = '所选 ' + fmt(range.from_s, 2) + ' – ' + fmt(range.to_s, 2) + ' s：';
  if (s.error) {
    setText(box, head + s.error);
    return;
  }
  setText(box, head + [s.frames + ' 帧', '平均帧率 ' + fmt(s.avg_fps, 2) + ' fps', '1% Low ' + fmt(s.low_1pct_fps, 2) + ' fps',
    '卡顿 ' + s.app_jank + ' 次', '严重卡顿 ' + s.app_big_jank + ' 次', '最长帧间隔 ' + fmt(s.max_ms, 2) + ' ms'].join(' · '));
}

// The run's janks, each a row that shows it on the chart.
function showJankList(janks) {
  const head = el('tr', null, ...['时间', '帧时间', '类型'].map((h) => el('th', null, h)));
  const rows = janks.map((jank) => {
    const [t, ms, kind] = jank;
    return el('tr', {
      class: 'jank-row', dataset: { t: String(t) },
      onclick: (ev) => showJank(jank, ev.currentTarget),
    }, el('td', null, fmt(t, 3) + ' s'), el('td', null, fmt(ms, 2) + ' ms'), el('td', null, JANK_NAMES[kind] || ''));
  });
  if (!rows.length) rows.push(el('tr', null, el('td', { colSpan: 3, class: 'empty' }, '没有卡顿')));
  $('jank-list').replaceChildren(head, ...rows);
}

async function showJank(jank, row) {
  for (const r of document.querySelectorAll('#jank-list tr.selected')) r.classList.remove('selected');
  row.classList.add('selected');
  const [t] = jank;
  const span = state.frames.span;
  const range = await fetchFrameRange(Math.max(0, t - 1), Math.min(span, t + 1), frameChart.columns());
  if (!range) return;
  frameChart.highlight = jank;
  frameChart.show(range);
  showStretch(range);
}

// The whole run again, without a chosen stretch.
async function resetFrames() {
  const range = await fetchFrameRange(0, state.frames.span, frameChart.columns());
  if (!range) return;
  for (const r of document.querySelectorAll('#jank-list tr.selected')) r.classList.remove('selected');
  frameChart.highlight = null;
  frameChart.show(range);
  showStretch(null);
}

async function exportFramesCsv(button) {
  await action(button, async () => {
    const reply = await api.export_frames_csv(state.frames ? state.frames.hid : null, null);
    if (reply.ok) say('逐帧 CSV 已导出：' + reply.path, 'ok');
    else sayReply(reply);
  });
}

// The figures of each marked scene, one row each.
function showScenes(scenes) {
  const list = Array.isArray(scenes) ? scenes : [];
  $('scenes-box').hidden = list.length === 0;
  const value = (v, unit, digits) => (isNum(v) ? fmt(v, digits) + (unit ? ' ' + unit : '') : '—');
  const head = el('tr', null, ...['场景', '时段', '平均帧率', '1% Low', '卡顿', '卡顿时长占比', '平均功耗', '最高电池温度']
    .map((h) => el('th', null, h)));
  const rows = list.map((scene) => {
    const stats = scene.stats || {};
    const figures = scene.figures || {};
    return el('tr', { title: stats.error ? '统计失败：' + stats.error : '' },
      el('td', null, String(scene.label ?? '')),
      el('td', null, value(scene.from_s, '', 1) + ' – ' + value(scene.to_s, 's', 1)),
      el('td', null, value(stats.avg_fps, 'fps', 2)),
      el('td', null, value(stats.low_1pct_fps, 'fps', 2)),
      el('td', null, isNum(stats.app_jank) ? String(stats.app_jank) + ' 次' : '—'),
      el('td', null, value(stats.stutter_pct, '%', 1)),
      el('td', null, value(figures.avg_power_w, 'W', 2)),
      el('td', null, value(figures.max_temp_c, '°C', 1)));
  });
  $('scenes').replaceChildren(head, ...rows);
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
      el('td', null, el('input', {
        type: 'checkbox', class: 'compare-pick', checked: state.comparePicks.includes(h.id),
        title: '选两条记录对比', onchange: (ev) => pickForCompare(h.id, ev.currentTarget.checked),
      })),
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
  if (!rows.length) rows.push(el('tr', null, el('td', { colSpan: 11, class: 'empty' }, '还没有历史记录')));
  state.comparePicks = state.comparePicks.filter((id) => state.history.some((h) => h.id === id));
  $('btn-compare').disabled = state.comparePicks.length !== 2;
  $('history-list').replaceChildren(...rows);
}

async function showHistoryImage(h, button) {
  await action(button, async () => {
    state.selectedHistory = h.id;
    renderHistory();
    // The full statistics and curve of the run go to the result panel; its picture shows here.
    const record = await api.history_record(h.id);
    if (record.ok) showResult(record.data, h.id);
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

// ---------- comparison ----------

// A third pick replaces the older of the two.
function pickForCompare(id, on) {
  const picks = state.comparePicks.filter((p) => p !== id);
  if (on) picks.push(id);
  state.comparePicks = picks.slice(-2);
  renderHistory();
}

const DIRECTION_TEXT = { better: '更好', worse: '更差', same: '持平', differs: '不同' };
let compareCharts = [];

async function showComparison(button) {
  await action(button, async () => {
    // A is the earlier run, B the later: the differences read as "what changed since".
    const [a, b] = [...state.comparePicks].sort();
    const reply = await api.compare_runs(a, b);
    if (!reply.ok) {
      sayReply(reply);
      return;
    }
    const c = reply.data;
    $('compare-view').hidden = false;
    const head = (side, h) => el('div', { class: 'compare-head ' + side },
      el('b', null, side.toUpperCase() + ' '),
      [h.start_time ? h.start_time.replace('_', ' ') : h.id, h.model, h.pkg, SOURCE_NAMES[h.source] || h.source]
        .filter(Boolean).join(' · '));
    $('compare-heads').replaceChildren(head('a', c.a), head('b', c.b));
    $('compare-differences').replaceChildren(...c.differences.map((d) => el('div', { class: 'warn' }, '⚠ ' + d)));
    const side = (r, key) => {
      const v = r[key];
      if (r.key === 'source') return SOURCE_NAMES[v] || v || '—';
      return isNum(v) ? String(v) + (r.unit ? ' ' + r.unit : '') : (v || '—');
    };
    const rows = c.rows.map((r) => {
      let change = '';
      if (isNum(r.diff)) change = (r.diff > 0 ? '+' : '') + r.diff + (isNum(r.diff_pct) ? '（' + (r.diff_pct > 0 ? '+' : '') + r.diff_pct + '%）' : '');
      const words = DIRECTION_TEXT[r.direction] || '';
      return el('tr', { class: r.direction ? 'dir-' + r.direction : '' },
        el('td', null, r.label), el('td', null, side(r, 'a')), el('td', null, side(r, 'b')),
        el('td', null, [change, words].filter(Boolean).join(' ')));
    });
    $('compare-table').replaceChildren(
      el('tr', null, ...['指标', 'A', 'B', 'B 相对 A'].map((h) => el('th', null, h))), ...rows);
    for (const chart of compareCharts) chart.destroy();
    compareCharts = [
      overlayChart($('compare-fps'), c.series.a.fps, c.series.b.fps, 'fps'),
      overlayChart($('compare-power'), c.series.a.power_w, c.series.b.power_w, 'W'),
      overlayChart($('compare-temp'), c.series.a.temp_c, c.series.b.temp_c, '°C'),
    ];
    $('compare-view').scrollIntoView();
  });
}

// Two runs' per-second curves on their own run time, A and B overlaid.
function overlayChart(box, a, b, unit) {
  const table = (points) => [points.map((p) => p[0]), points.map((p) => p[1])];
  const data = uPlot.join([table(a), table(b)]);
  const show = (u, v) => (v == null ? '—' : v + ' ' + unit);
  return new uPlot({
    width: Math.max(300, box.clientWidth || 800),
    height: 200,
    scales: { x: { time: false } },
    series: [
      { label: '测试时间', value: (u, v) => (v == null ? '—' : v + ' s') },
      { label: 'A', stroke: '#2f6fdf', width: 1.5, value: show, spanGaps: true },
      { label: 'B', stroke: '#e5484d', width: 1.5, value: show, spanGaps: true },
    ],
    axes: [{ values: (u, ticks) => ticks.map((t) => t + ' s') }, { values: (u, ticks) => ticks.map((t) => t + ' ' + unit), size: 64 }],
  }, data, box);
}

function closeComparison() {
  for (const chart of compareCharts) chart.destroy();
  compareCharts = [];
  $('compare-view').hidden = true;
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
  // Readings come once a second: a step of more than 2.5 s is a pause, drawn as a gap.
  liveChart = new LineChart($('live-chart'), { xLabel: clockLabel, gapS: 2.5 });
  seriesChart = new LineChart($('series-chart'));
  frameChart = new FrameChart($('frame-chart'), {
    fetchRange: fetchFrameRange,
    onZoom: (range) => {
      for (const r of document.querySelectorAll('#jank-list tr.selected')) r.classList.remove('selected');
      frameChart.highlight = null;
      showStretch(range);
    },
  });
  liveChart.set([], null);

  const bind = (id, fn) => $(id).addEventListener('click', (ev) => fn(ev.currentTarget));
  bind('btn-refresh', refreshPhones);
  bind('btn-oneclick', oneClickWifi);
  bind('btn-wifi-connect', connectTyped);
  bind('btn-pair', pair);
  bind('btn-start', startRun);
  bind('btn-stop', stopRun);
  bind('btn-force', forceStop);
  bind('btn-mark', markScene);
  bind('btn-frames-reset', resetFrames);
  bind('btn-compare', showComparison);
  bind('btn-compare-close', closeComparison);
  window.addEventListener('resize', () => frameChart.resize());
  bind('btn-frames-csv', exportFramesCsv);
  $('scene-label').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !$('btn-mark').disabled) markScene($('btn-mark'));
  });
  bind('btn-report', renderReport);
  bind('btn-csv', exportCsv);
  bind('btn-history-refresh', refreshHistory);
  bind('btn-history-folder', openHistoryFolder);
  bind('btn-history-close', closeHistoryImage);
  $('dual-select').addEventListener('change', chooseDual);
  $('seconds').addEventListener('change', saveRunOptions);
  $('mode').addEventListener('change', saveRunOptions);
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

  // A reloaded page takes the phone the program is connected to; a fresh start reconnects a
  // Wi-Fi phone. Then adb's list is followed once a second.
  const badge = $('conn-badge');
  try {
    const known = await api.connection();
    if (known) {
      showConnection(known);
    } else {
      badge.className = 'badge busy';
      setText(badge, '正在重连 WiFi 手机…');
      const info = await api.auto_connect();
      showConnection(info);
      if (info) say('已自动连接 ' + info.serial, 'ok');
    }
  } catch (e) {
    showConnection(null);
    say(e.message, 'error');
  }
  await refreshPhones();
  everySecond(refreshPhones);
  everySecond(liveTick);
}

start();
