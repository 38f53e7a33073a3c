// End-to-end tests of the page: the built program in its no-window mode, headless Chromium
// as the window, the simulated phone behind adb. Screenshots of every state and the timing
// log go to <build>/e2e-artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BUILD = process.env.CORVANE_BUILD_DIR;
const SOURCE = process.env.CORVANE_SOURCE_DIR;
assert.ok(BUILD && SOURCE, 'CORVANE_BUILD_DIR and CORVANE_SOURCE_DIR must be set (ctest sets them)');
const ARTIFACTS = path.join(BUILD, 'e2e-artifacts');
fs.rmSync(ARTIFACTS, { recursive: true, force: true });
fs.mkdirSync(ARTIFACTS, { recursive: true });
const LOG = path.join(ARTIFACTS, 'e2e.log');

function note(line) {
  fs.appendFileSync(LOG, line + '\n');
  console.log('# ' + line);
}

const SCRATCH = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane_e2e_'));
let browser;
const started = [];

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await Promise.all(started.map((app) => app.stop()));
  fs.rmSync(SCRATCH, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
});

// ---------- the program under test ----------

// A phone of the simulated adb, reachable over Wi-Fi on a loopback address.
// `frames`: more of the frame model (tools/phone_sim/README.md), such as jank bursts.
function phone({ serial, android, model, ip, fps = 60, hz = 60, latency = 'ok', vendor = 'google', soc = 'tensor', frames = {} }) {
  return {
    serial, android, vendor, soc,
    props: { 'ro.product.model': model, 'ro.product.device': 'e2e' },
    display: { width: 1080, height: 2400, peak_hz: hz },
    foreground: { package: 'com.example.game', activity: '.MainActivity', kind: 'surfaceview' },
    frames: { fps, jitter_ms: 0.2, ...frames },
    latency,
    wifi: { ip, tcpip_port: 5555 },
  };
}

// Processes whose command line names `dir`: the headless browsers that the program starts
// for its report images, each with a profile folder below the program's TMPDIR.
function processesUsing(dir) {
  return processesWhose('cmdline', dir);
}

// Processes but this one whose /proc/<pid>/<file> (NUL-separated entries, one NUL added after
// the last) holds `text`.
function processesWhose(file, text) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if ((fs.readFileSync(`/proc/${entry}/${file}`, 'utf8') + '\0').includes(text)) pids.push(Number(entry));
    } catch { /* the process has gone */ }
  }
  return pids;
}

// Ends the program (killed outright if SIGTERM is not enough within 5 s), then whatever it
// had started that outlives it: a finalization that renders a report image may still be at
// work when a test ends, and its browser would go on writing below the test's folder.
async function stopProcess(proc, root) {
  if (proc.exitCode === null && proc.signalCode === null) {
    await new Promise((resolve) => {
      const force = setTimeout(() => proc.kill('SIGKILL'), 5000);
      proc.once('exit', () => { clearTimeout(force); resolve(); });
      proc.kill('SIGTERM');
    });
  }
  for (let tries = 0; tries < 100; ++tries) {
    const left = processesUsing(root);
    if (left.length === 0) return;
    for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ } }
    await new Promise((res) => setTimeout(res, 100));
  }
}

// Starts the program with a home, temporary folder and resource folder of its own (a copy
// of the program and of the page, so that the report image it writes lands there) and the
// phone's Wi-Fi address saved as the last one used. `devices`: one phone or a list (the first
// one's address is saved unless `addr` says otherwise; null saves none).
async function startCorvane(name, devices, { addr } = {}) {
  const list = Array.isArray(devices) ? devices : [devices];
  if (addr === undefined) addr = list[0].wifi && list[0].wifi.ip;
  const root = fs.mkdtempSync(path.join(SCRATCH, name + '_'));
  const home = path.join(root, 'home');
  const tmp = path.join(root, 'tmp');
  const res = path.join(root, 'res');
  for (const d of [path.join(home, 'Desktop'), tmp, res, path.join(root, 'phone')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(home, '.corvane.json'), JSON.stringify(addr ? { addr } : {}));
  fs.copyFileSync(path.join(BUILD, 'corvane'), path.join(res, 'corvane'));
  fs.chmodSync(path.join(res, 'corvane'), 0o755);
  fs.cpSync(path.join(SOURCE, 'ui'), path.join(res, 'ui'), {
    recursive: true, filter: (src) => path.basename(src) !== 'report.png',
  });
  fs.symlinkSync(path.join(SOURCE, 'payload'), path.join(res, 'payload'));
  fs.symlinkSync(path.join(BUILD, 'assets'), path.join(res, 'assets'));
  const scenario = path.join(root, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ name, host: 'linux', devices: list }));

  const proc = spawn(path.join(res, 'corvane'), [], {
    env: {
      ...process.env,
      PATH: path.join(BUILD, 'phone_sim') + ':' + process.env.PATH,
      PHONE_SIM_SCENARIO: scenario,
      PHONE_SIM_STATE: path.join(root, 'phone'),
      HOME: home,
      TMPDIR: tmp,
      CORVANE_BROWSER: 'none',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stderr.on('data', (d) => { output += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no page address within 30 s:\n' + output)), 30000);
    proc.stdout.on('data', (d) => {
      output += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\/index\.html#k=[0-9a-f]+/.exec(output);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    });
    proc.on('exit', (code) => reject(new Error('corvane ended with ' + code + ':\n' + output)));
  });
  const u = new URL(url);
  const app = {
    url, root, home, res, proc,
    // The wall time (ms) at which the simulated phones' clock started: their model time 0.
    phoneClockMs: () => Number(BigInt(fs.readFileSync(path.join(root, 'phone', 'clock'), 'utf8').trim()) / 1000000n),
    port: Number(u.port),
    key: u.hash.replace('#k=', ''),
    stop: () => stopProcess(proc, root),
  };
  started.push(app);
  return app;
}

// ---------- raw HTTP, so that paths and headers reach the server exactly as written ----------

function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    sock.on('connect', () => sock.write(text));
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => {
      const data = Buffer.concat(chunks).toString('utf8');
      resolve({ status: Number(data.slice(9, 12)), text: data });
    });
    sock.on('error', reject);
  });
}

// The session cookie that the page traded the address's key for, or, when no page was
// opened, one traded here.
async function sessionCookie(app) {
  if (!app.cookie) {
    const r = await rawRequest(app.port, `POST /session HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\n` +
      `X-Corvane-Key: ${app.key}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    assert.equal(r.status, 200, 'trading the key: ' + r.text);
    app.cookie = /Set-Cookie: ([^;\r]+)/i.exec(r.text)[1];
  }
  return app.cookie;
}

async function apiRequest(app, op, { cookie, key = null, host = `127.0.0.1:${app.port}`, origin = null, body = '[]' } = {}) {
  if (cookie === undefined) cookie = await sessionCookie(app);
  const headers = [`POST /api/${op} HTTP/1.1`, `Host: ${host}`, 'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(body)}`, 'Connection: close'];
  if (cookie !== null) headers.push(`Cookie: ${cookie}`);
  if (key !== null) headers.push(`X-Corvane-Key: ${key}`);
  if (origin !== null) headers.push(`Origin: ${origin}`);
  return rawRequest(app.port, headers.join('\r\n') + '\r\n\r\n' + body);
}

async function timedCall(app, op) {
  const t = performance.now();
  const r = await apiRequest(app, op);
  assert.equal(r.status, 200, op + ' answered ' + r.status);
  return performance.now() - t;
}

// The simulated phones draw one to three watts; a figure off by a factor of 1000 shows here.
async function assertLiveWatts(page) {
  const watts = Number(await text(page, '#live-power'));
  assert.ok(watts > 0.5 && watts < 5, 'live power ' + watts + ' W');
}

function summary(ms) {
  if (!ms.length) return 'no samples';
  const s = [...ms].sort((a, b) => a - b);
  return `n=${s.length} median=${s[s.length >> 1].toFixed(1)} ms max=${s[s.length - 1].toFixed(1)} ms`;
}

// Polls status and live (one after the other, as the page does) until `done` settles, and
// gives their answer times.
async function measureWhile(app, done) {
  let finished = false;
  done.then(() => { finished = true; }, () => { finished = true; });
  const status = [], live = [];
  while (!finished) {
    status.push(await timedCall(app, 'status'));
    live.push(await timedCall(app, 'live'));
    await new Promise((r) => setTimeout(r, 100));
  }
  await done;
  return { status, live };
}

// ---------- the page ----------

async function openPage(app, name) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console error: ' + m.text()); });
  await page.goto(app.url);
  // The page trades the address's key for its session cookie as it loads.
  const cookieName = `corvane_${app.port}`;
  for (let i = 0; i < 100 && !app.cookie; i++) {
    const found = (await context.cookies()).find((c) => c.name === cookieName);
    if (found) {
      assert.ok(found.httpOnly && found.sameSite === 'Strict', JSON.stringify(found));
      app.cookie = `${cookieName}=${found.value}`;
    } else {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  assert.ok(app.cookie, 'the page holds no session cookie');
  let shot = 0;
  page.snap = async (label) => {
    shot += 1;
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${String(shot).padStart(2, '0')}-${label}.png`) });
  };
  page.problems = problems;
  return page;
}

// The program with one phone and its page, once the page has connected to it over Wi-Fi.
async function connectedPage(name, device) {
  const app = await startCorvane(name, device);
  const page = await openPage(app, name);
  await page.locator('#conn-badge.ok', { hasText: device.wifi.ip + ':5555' }).waitFor({ timeout: 30000 });
  return { app, page };
}

const text = (page, sel) => page.locator(sel).innerText();
const messages = (page) => page.locator('#messages').innerText();

test('a day with an Android 15 phone over Wi-Fi: live view, run, statistics, report, CSV, history', async () => {
  const device = phone({ serial: '38071FDJH00A7K', android: 15, model: 'Pixel 8', ip: '127.0.0.2' });
  const app = await startCorvane('a15', device);
  const page = await openPage(app, 'a15');
  assert.equal(await page.title(), 'Corvane');
  // The key left the address bar once the page had it.
  assert.equal(new URL(page.url()).hash, '');

  // At start the page reconnects to the saved Wi-Fi address.
  await page.locator('#conn-badge').filter({ hasText: '127.0.0.2:5555' }).waitFor({ timeout: 30000 });
  assert.match(await text(page, '#conn-badge'), /Pixel 8 · Android 15 · 127\.0\.0\.2:5555/);
  assert.match(await messages(page), /已自动连接 127\.0\.0\.2:5555/);
  await page.snap('connected');

  // Live figures: the frame rate from the layer's frame times, CPU load (from the second reading on).
  await page.waitForFunction(() => /^\d+\.\d$/.test(document.getElementById('live-fps').textContent), null,
    { timeout: 20000 });
  const liveFps = Number(await text(page, '#live-fps'));
  assert.ok(liveFps > 50 && liveFps <= 60.5, 'live fps ' + liveFps);
  await page.waitForFunction(() => /^\d+\.\d$/.test(document.getElementById('live-cpu').textContent), null,
    { timeout: 20000 });
  assert.match(await text(page, '#live-state'), /图层：.*com\.example\.game.* · 按帧时间戳$/);
  await assertLiveWatts(page);
  await page.snap('live');

  // A short run to completion.
  await page.fill('#seconds', '4');
  await page.click('#btn-start');
  await page.locator('#btn-stop:not([disabled])').waitFor({ timeout: 10000 });
  await page.waitForFunction(() => document.getElementById('run-phase').textContent.includes('采集'), null,
    { timeout: 20000 });
  await page.snap('running');
  // The run keeps its phone: nothing that connects can be clicked until it ends.
  const connectControls = '#btn-oneclick, #btn-wifi-connect, #btn-pair, #device-list button';
  const enabled = () => page.$$eval(connectControls, (bs) => bs.filter((b) => !b.disabled).map((b) => b.id || b.textContent));
  assert.deepEqual(await enabled(), []);
  await page.locator('#result-body').waitFor({ state: 'visible', timeout: 90000 });
  const after = await enabled();
  for (const id of ['btn-oneclick', 'btn-wifi-connect', 'btn-pair']) assert.ok(after.includes(id), id + ' after the run');
  assert.equal(await text(page, '#run-phase'), '完成');
  assert.equal(await text(page, '#run-progress'), '100');
  const avg = Number((await text(page, '.stat[data-key=avg_fps] .v')).split(' ')[0]);
  assert.ok(avg > 55 && avg <= 60, 'average fps ' + avg);
  assert.match(await text(page, '#result-decision'), /latency 可用/);
  assert.match(await text(page, '#result-meta'), /SurfaceFlinger latency/);
  assert.ok(await page.locator('.stat[data-key=low_1pct_fps]').count() === 1);
  // Beside the frame statistics, what the run cost the phone: the figures of the result
  // reply, each with its explanation on hover.
  const reply = await apiRequest(app, 'result');
  const figures = JSON.parse(reply.text.slice(reply.text.indexOf('\r\n\r\n') + 4)).figures;
  for (const key of ['avg_power_w', 'peak_power_w', 'frame_power_w', 'max_temp_c', 'cpu_load_pct'])
    assert.ok(typeof figures[key] === 'number', key + ' in ' + JSON.stringify(figures));
  // This phone's Mali GPU has no load node: its figure shows as absent.
  for (const [key, unit] of [['avg_power_w', 'W'], ['peak_power_w', 'W'], ['frame_power_w', 'W'],
    ['max_temp_c', '°C'], ['max_soc_temp_c', '°C'], ['cpu_load_pct', '%'], ['gpu_load_pct', '%']]) {
    const cell = page.locator(`#figures .stat[data-key=${key}]`);
    assert.equal(await cell.locator('.v').innerText(), figures[key] === null ? '—' : `${figures[key]} ${unit}`);
    assert.ok((await cell.getAttribute('title')).length > 4, key + ' is explained');
  }
  assert.ok(figures.avg_power_w > 0.5 && figures.avg_power_w < 5, 'average power ' + figures.avg_power_w + ' W');
  assert.ok(figures.peak_power_w >= figures.avg_power_w);
  const clusters = await page.locator('#figures .stat[data-key=cpu_freq_mhz] .v').allInnerTexts();
  assert.deepEqual(clusters, figures.cpu_freq_mhz.map((c) => `${c.mhz} MHz`));
  assert.ok(clusters.length >= 1);
  await page.locator('#figures-box').scrollIntoViewIfNeeded();
  await page.snap('result');

  // The report image, rendered on request and shown through /report.png?v=…, while status
  // and live keep answering.
  const idle = [];
  for (let i = 0; i < 5; i++) idle.push(await timedCall(app, 'live'));
  note(`live with nothing else going on: ${summary(idle)}`);
  await page.click('#btn-report');
  const rendered = page.locator('#report-box').waitFor({ state: 'visible', timeout: 240000 });
  const during = await measureWhile(app, rendered);
  note(`status while a report renders: ${summary(during.status)}`);
  note(`live while a report renders: ${summary(during.live)}`);
  const img = await page.locator('#report-img').evaluate((i) => ({ src: i.getAttribute('src'), w: i.naturalWidth, h: i.naturalHeight }));
  assert.match(img.src, /^\/report\.png\?v=\d+$/);
  assert.ok(img.w >= 1000 && img.h >= 700, `report image ${img.w}x${img.h}`);
  assert.ok(fs.statSync(path.join(app.res, 'ui', 'report.png')).size > 5000);
  const served = await rawRequest(app.port, `GET ${img.src} HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\nConnection: close\r\n\r\n`);
  assert.equal(served.status, 200);
  assert.match(served.text, /Content-Type: image\/png/i);
  assert.match(served.text, /Cache-Control: no-store/i);
  await page.locator('#report-box').scrollIntoViewIfNeeded();
  await page.snap('report');

  // CSV to the Desktop.
  await page.click('#btn-csv');
  await page.locator('#messages li.ok', { hasText: 'CSV 已导出' }).waitFor({ timeout: 30000 });
  const csvPath = /CSV 已导出：(\S+)/.exec(await messages(page))[1];
  assert.ok(csvPath.startsWith(path.join(app.home, 'Desktop')), csvPath);
  assert.match(fs.readFileSync(csvPath, 'utf8'), /^\uFEFF?PhoneName,/);
  await page.snap('csv');

  // History: the run is listed with its figures, opening it shows its statistics and image, and
  // deleting it removes every file of the entry.
  await page.click('.tab[data-tab=history]');
  const rows = page.locator('#history-list tr[data-id]');
  await rows.first().waitFor({ timeout: 10000 });
  const before = await rows.count();
  assert.ok(before >= 1);
  assert.match(await rows.first().innerText(), /Pixel 8/);
  await rows.first().locator('button.view').click();
  await page.locator('#history-img').waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await page.locator('#history-img').getAttribute('src'), /^data:image\/png;base64,/);
  await page.waitForFunction(() => document.getElementById('history-img').naturalWidth > 0);
  assert.equal(await page.locator('#stats .stat[data-key=app_jank]').count(), 1);
  assert.equal(await text(page, '#figures .stat[data-key=avg_power_w] .v'), `${figures.avg_power_w} W`);
  await page.snap('history-image');
  const id = await rows.first().getAttribute('data-id');
  await rows.first().locator('button.delete').click();
  await rows.first().locator('button.delete', { hasText: '确认删除' }).click();
  await page.locator(`#history-list tr[data-id="${id}"]`).waitFor({ state: 'detached', timeout: 10000 });
  assert.equal(await rows.count(), before - 1);
  for (const ext of ['.json', '.png', '.csv', '.frames'])
    assert.ok(!fs.existsSync(path.join(app.home, '.corvane', 'history', id + ext)), ext);
  await page.snap('history-deleted');

  assert.deepEqual(page.problems, []);
});

test('a run that lost time and could not be saved says both on the page, its data kept', async () => {
  const device = phone({ serial: '38071FDJH00A7K', android: 15, model: 'Pixel 8', ip: '127.0.0.2', fps: 120, hz: 120 });
  device.faults = { truncate: [{ match: '--latency ', bytes: 1500 }] };
  const app = await startCorvane('unsaved', device);
  // A file where the history folder goes: nothing of the run can be kept there.
  fs.rmSync(path.join(app.home, '.corvane'), { recursive: true, force: true });
  fs.writeFileSync(path.join(app.home, '.corvane'), 'not a folder');
  const page = await openPage(app, 'unsaved');
  await page.locator('#conn-badge').filter({ hasText: '127.0.0.2:5555' }).waitFor({ timeout: 30000 });
  await page.fill('#seconds', '4');
  await page.click('#btn-start');
  await page.locator('#result-body').waitFor({ state: 'visible', timeout: 90000 });
  await page.locator('#messages li', { hasText: '测试完成，但历史记录保存失败：' }).waitFor({ timeout: 10000 });
  const warnings = await page.locator('#result-warnings .warn').allInnerTexts();
  assert.ok(warnings.some((w) => /^⚠ 有 \d+(\.\d+)? 秒帧数据未采到（latency 读取间断），统计偏低$/.test(w)), warnings.join('\n'));
  assert.ok(warnings.some((w) => w.startsWith('⚠ 历史记录保存失败：')), warnings.join('\n'));
  // The finalization's CSV into the history folder fails as well, and the page learns of it.
  await page.locator('#result-warnings .warn', { hasText: 'CSV 保存失败' }).waitFor({ timeout: 60000 });
  const reply = await apiRequest(app, 'result');
  const res = JSON.parse(reply.text.slice(reply.text.indexOf('\r\n\r\n') + 4));
  assert.equal(res.hist_id, undefined);
  assert.ok(res.stats.gap_s > 0, JSON.stringify(res.stats));
  await page.snap('unsaved');
  // The data stays on the page: the CSV goes to the Desktop on request.
  await page.click('#btn-csv');
  await page.locator('#messages li.ok', { hasText: 'CSV 已导出' }).waitFor({ timeout: 30000 });
  assert.deepEqual(page.problems, []);
});

test('the API answers only the page that the program opened; files stay inside ui/', async () => {
  const app = started[0] || await startCorvane('api', phone({ serial: 'A1', android: 15, model: 'Pixel 8', ip: '127.0.0.2' }));
  const host = `127.0.0.1:${app.port}`;
  const cookie = await sessionCookie(app);
  const cases = [
    { name: 'the page itself', opts: { origin: `http://${host}` }, status: 200 },
    { name: 'no Origin (not a browser)', opts: {}, status: 200 },
    { name: 'no session', opts: { cookie: null }, status: 403 },
    { name: 'wrong session', opts: { cookie: cookie + '0' }, status: 403 },
    { name: 'the address key instead of the session', opts: { cookie: null, key: app.key }, status: 403 },
    { name: 'foreign Host (DNS rebinding)', opts: { host: `attacker.example:${app.port}` }, status: 403 },
    { name: 'localhost Host', opts: { host: `localhost:${app.port}` }, status: 403 },
    { name: 'foreign Origin', opts: { origin: 'http://attacker.example' }, status: 403 },
    { name: 'foreign Origin without session', opts: { origin: 'http://attacker.example', cookie: null }, status: 403 },
  ];
  for (const c of cases) {
    const r = await apiRequest(app, 'status', c.opts);
    assert.equal(r.status, c.status, c.name);
  }
  // The key is spent once traded.
  const again = await rawRequest(app.port, `POST /session HTTP/1.1\r\nHost: ${host}\r\nX-Corvane-Key: ${app.key}\r\n` +
    'Content-Length: 0\r\nConnection: close\r\n\r\n');
  assert.equal(again.status, 403);
  // Files only for the exact Host, so that a rebinding page cannot read them (the report image).
  for (const [h, status] of [[host, 200], ['x', 403], [`attacker.example:${app.port}`, 403]]) {
    const r = await rawRequest(app.port, `GET /index.html HTTP/1.1\r\nHost: ${h}\r\nConnection: close\r\n\r\n`);
    assert.equal(r.status, status, 'index.html with Host ' + h);
  }
  for (const target of ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2fcorvane', '/../corvane',
    '/missing.html', '/api/status']) {
    const r = await rawRequest(app.port, `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
    assert.equal(r.status, 404, target);
  }
  const index = await rawRequest(app.port, `GET /index.html?x=1 HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
  assert.equal(index.status, 200);
  assert.match(index.text, /Content-Type: text\/html/i);

  // A cross-origin page cannot call the API from a browser either.
  const context = await browser.newContext();
  const other = await context.newPage();
  await other.goto('data:text/html,<title>elsewhere</title>');
  const outcome = await other.evaluate(async (port) => {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/api/status`, { method: 'POST', body: '[]' });
      return 'status ' + r.status;
    } catch (e) {
      return 'blocked';
    }
  }, app.port);
  assert.notEqual(outcome, 'status 200');
  await context.close();
});

// Android 13 has no frame counter in its dump: with the latency table broken too, nothing measures the rate.
test('an Android 13 phone whose latency table is broken shows the live frame rate as unavailable, without errors', async () => {
  const device = phone({ serial: 'R58T90ABCDE', android: 13, model: 'SM-A145F', ip: '127.0.0.3', vendor: 'samsung', soc: 'mtk',
    latency: 'zeros' });
  const app = await startCorvane('a13', device);
  const page = await openPage(app, 'a13');
  await page.locator('#conn-badge').filter({ hasText: '127.0.0.3:5555' }).waitFor({ timeout: 30000 });
  assert.match(await text(page, '#conn-badge'), /Android 13/);
  await page.locator('#live-fps .na').waitFor({ timeout: 20000 });
  assert.equal(await text(page, '#live-fps'), '不可用');
  // The other figures still come.
  await page.waitForFunction(() => /^\d+\.\d$/.test(document.getElementById('live-cpu').textContent), null,
    { timeout: 20000 });
  await assertLiveWatts(page);
  await page.snap('live-unavailable');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('status keeps answering while a Perfetto trace is pulled and parsed', async () => {
  // 144 Hz and a latency dump that gives nothing: the run takes the Perfetto path.
  const device = phone({ serial: 'XM13TPRO', android: 14, model: '23078PND5G', ip: '127.0.0.4', fps: 144, hz: 144,
    latency: 'empty', vendor: 'xiaomi', soc: 'mtk' });
  const app = await startCorvane('perfetto', device);
  const page = await openPage(app, 'perfetto');
  await page.locator('#conn-badge').filter({ hasText: '127.0.0.4:5555' }).waitFor({ timeout: 30000 });
  await page.fill('#seconds', '5');
  await page.click('#btn-start');
  const byPhase = new Map();
  const t0 = Date.now();
  // The page sends its start request on its own time: a status asked before it lands is idle.
  let started = false;
  for (;;) {
    const t = performance.now();
    const r = await apiRequest(app, 'status');
    const ms = performance.now() - t;
    const st = JSON.parse(r.text.slice(r.text.indexOf('\r\n\r\n') + 4));
    started ||= st.running;
    if (!started) {
      assert.ok(Date.now() - t0 < 20000, 'the Perfetto run did not start within 20 s');
      await new Promise((res) => setTimeout(res, 50));
      continue;
    }
    if (!byPhase.has(st.phase)) byPhase.set(st.phase, []);
    byPhase.get(st.phase).push(ms);
    if (!st.running && st.phase !== '准备') {
      note(`perfetto run ended: phase ${st.phase}${st.error ? ', error ' + st.error : ''}`);
      break;
    }
    assert.ok(Date.now() - t0 < 180000, 'the Perfetto run did not end within 3 minutes');
    await new Promise((res) => setTimeout(res, 100));
  }
  for (const [phase, ms] of byPhase) note(`status during "${phase}": ${summary(ms)}`);
  await page.locator('#run-phase', { hasText: /完成|失败/ }).waitFor({ timeout: 10000 });
  await page.snap('perfetto-done');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('a phone pulled out during a run: the page says so, the badge drops, the kept data is marked', async () => {
  const device = phone({ serial: '38071FDJH00A7K', android: 15, model: 'Pixel 8', ip: '127.0.0.3' });
  const app = await startCorvane('pulled', device);
  const page = await openPage(app, 'pulled');
  await page.locator('#conn-badge').filter({ hasText: '127.0.0.3:5555' }).waitFor({ timeout: 30000 });
  await page.fill('#seconds', '30');
  await page.click('#btn-start');
  await page.waitForFunction(() => document.getElementById('run-phase').textContent.includes('采集'), null,
    { timeout: 20000 });
  await new Promise((r) => setTimeout(r, 4000));
  // The phone leaves adb's device list now.
  const scenario = path.join(app.root, 'scenario.json');
  const s = JSON.parse(fs.readFileSync(scenario, 'utf8'));
  s.devices[0].faults = { gone_at_s: 0 };
  fs.writeFileSync(scenario + '.new', JSON.stringify(s));
  fs.renameSync(scenario + '.new', scenario);
  const pulledAt = Date.now();

  await page.locator('#run-error').filter({ hasText: '测试失败：设备已断开（手机已不在 adb 设备列表中）' })
    .waitFor({ timeout: 15000 });
  note(`pulled: the page told the loss after ${Date.now() - pulledAt} ms`);
  assert.equal(await text(page, '#conn-badge'), '未连接');
  assert.doesNotMatch(await messages(page), /测试完成/);
  await page.locator('#result-warnings .warn', { hasText: '⚠ 测试中断：设备已断开（手机已不在 adb 设备列表中）' })
    .waitFor({ timeout: 10000 });
  await page.locator('#history-list td', { hasText: '（中断）' }).waitFor({ state: 'attached', timeout: 10000 });
  await page.snap('pulled');
  assert.deepEqual(page.problems, []);
});

// Processes started with the simulated phone of `root`: the adb children of its program.
function processesOfPhone(root) {
  return processesWhose('environ', 'PHONE_SIM_STATE=' + path.join(root, 'phone') + '\0');
}

test('Ctrl+C without a window ends the program and the adb command its run had in flight', async () => {
  const device = phone({ serial: 'R5CT20CTRLC', android: 14, model: 'Galaxy S23', ip: '127.0.0.4' });
  device.faults = { hang: [{ match: '--latency' }] };  // the run's latency command never answers
  const app = await startCorvane('ctrlc', device);
  const connected = await apiRequest(app, 'connect', { body: JSON.stringify(['127.0.0.4:5555']) });
  assert.equal(connected.status, 200, connected.text);
  const started = await apiRequest(app, 'start_benchmark', { body: '[30, false]' });
  assert.match(started.text, /"ok":\s*true/);
  for (let i = 0; i < 100 && processesOfPhone(app.root).length < 2; i++) await new Promise((r) => setTimeout(r, 100));
  const from = Date.now();
  const code = await new Promise((resolve) => {
    app.proc.once('exit', (c, signal) => resolve(signal || c));
    app.proc.kill('SIGINT');
  });
  note(`ctrlc: the program ended ${Date.now() - from} ms after Ctrl+C`);
  assert.equal(code, 0);
  assert.ok(Date.now() - from < 5000);
  assert.deepEqual(processesOfPhone(app.root), []);
});

// ---------- the connection state ----------

const badge = (page) => text(page, '#conn-badge');
const startDisabled = (page) => page.locator('#btn-start').isDisabled();
const entries = (page) => page.locator('#device-list li.device');

test('with no phone attached Start stays disabled and the badge says so', async () => {
  const app = await startCorvane('nophone', [], { addr: null });
  const page = await openPage(app, 'nophone');
  await page.locator('#device-list li.empty', { hasText: '没有设备' }).waitFor({ timeout: 20000 });
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await badge(page), '未连接');
  assert.ok(await startDisabled(page));
  assert.equal(await page.locator('#btn-start').getAttribute('title'), '请先连接一台就绪的手机');
  await page.snap('no-phone');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('an unauthorized phone is never connected: the page asks to allow USB debugging, then takes it once allowed', async () => {
  const device = phone({ serial: '27211JEGR06194', android: 14, model: 'Pixel 6a', ip: '127.0.0.5' });
  Object.assign(device, { state: 'unauthorized', authorized_at_s: 12 });
  const app = await startCorvane('unauthorized', device, { addr: null });
  const page = await openPage(app, 'unauthorized');
  await page.locator('#conn-badge', { hasText: '请在手机上允许 USB 调试' }).waitFor({ timeout: 20000 });
  assert.ok(await startDisabled(page));
  assert.equal(await entries(page).count(), 1);
  const entry = entries(page).first();
  assert.match(await entry.innerText(), /未授权/);
  assert.equal(await entry.locator('.dev-hint').innerText(), '请在手机上允许 USB 调试');
  assert.ok(await entry.locator('button.connect').isDisabled());
  await page.snap('asks-to-allow');

  // The user allows it on the phone: the only ready phone is taken into use by itself.
  await page.locator('#conn-badge.ok', { hasText: 'Pixel 6a · Android 14 · 27211JEGR06194' }).waitFor({ timeout: 30000 });
  assert.ok(!(await startDisabled(page)));
  assert.match(await messages(page), /已自动选择 27211JEGR06194（Pixel 6a）/);
  assert.equal(await entry.locator('.dev-hint').count(), 0);
  await page.snap('allowed');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('an offline phone says so; with two ready phones none is chosen until the user picks one', async () => {
  const offline = phone({ serial: 'OFF0001', android: 13, model: 'SM-A145F', ip: '127.0.0.6', vendor: 'samsung', soc: 'mtk' });
  offline.state = 'offline';
  const first = phone({ serial: 'RDY0001', android: 15, model: 'Pixel 8', ip: '127.0.0.7' });
  const second = phone({ serial: 'RDY0002', android: 14, model: 'Pixel 7', ip: '127.0.0.8' });
  first.usb = '1-1';
  second.usb = '1-2';
  offline.usb = '1-3';
  const app = await startCorvane('offline', [offline, first, second], { addr: null });
  const page = await openPage(app, 'offline');
  await page.waitForFunction(() => document.querySelectorAll('#device-list li.device').length === 3, null, { timeout: 20000 });
  const off = page.locator('#device-list li.device[data-id="OFF0001"]');
  assert.match(await off.locator('.dev-hint').innerText(), /^手机已离线/);
  assert.ok(await off.locator('button.connect').isDisabled());
  // Two ready phones: which one is the user's to say.
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(await badge(page), '未连接：请在设备列表中选择手机');
  assert.ok(await startDisabled(page));
  await page.snap('offline-and-two-ready');
  await page.locator('#device-list li.device[data-id="RDY0002"] button.connect').click();
  await page.locator('#conn-badge.ok', { hasText: 'Pixel 7 · Android 14 · RDY0002' }).waitFor({ timeout: 20000 });
  assert.ok(!(await startDisabled(page)));
  assert.equal(await page.locator('#device-list li.current').getAttribute('data-id'), 'RDY0002');
  await page.snap('picked');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('a phone that leaves the list shows as gone within 2 s and Start is disabled', async () => {
  const device = phone({ serial: 'GONE0001', android: 15, model: 'Pixel 8', ip: '127.0.0.9' });
  device.faults = { gone_at_s: 15 };
  const app = await startCorvane('gone', device, { addr: null });
  const page = await openPage(app, 'gone');
  await page.locator('#conn-badge.ok', { hasText: 'GONE0001' }).waitFor({ timeout: 20000 });
  assert.ok(!(await startDisabled(page)));
  const goneAt = app.phoneClockMs() + 15000;
  assert.ok(Date.now() < goneAt, 'the phone left before the page had it');
  await page.locator('#conn-badge.bad', { hasText: '手机已断开' }).waitFor({ timeout: goneAt - Date.now() + 5000 });
  const late = Date.now() - goneAt;
  note(`gone phone shown as gone ${late} ms after it left the list`);
  assert.ok(late < 2000, `shown as gone ${late} ms after it left`);
  assert.equal(await badge(page), '手机已断开 · Pixel 8');
  assert.equal(await text(page, '#live-state'), '手机已断开');
  assert.equal(await text(page, '#live-fps'), '—');
  assert.ok(await startDisabled(page));
  assert.equal(await entries(page).count(), 0);
  await page.snap('gone');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('one phone over USB and Wi-Fi is one entry with its connections; adb\'s words are shown in Chinese', async () => {
  const device = phone({ serial: 'R5CX10ABCDE', android: 15, model: 'SM-S921B', ip: '127.0.0.2', vendor: 'samsung', soc: 'qcom' });
  Object.assign(device.wifi, { wireless_debugging: true, tls_port: 37123, pairing_port: 41234, pairing_code: '482915' });
  const app = await startCorvane('transports', device, { addr: null });
  const page = await openPage(app, 'transports');
  await page.locator('#conn-badge.ok', { hasText: 'SM-S921B · Android 15 · R5CX10ABCDE' }).waitFor({ timeout: 20000 });

  // Each of adb's answers: the Chinese line, adb's words as its detail line.
  const said = async (button, fill, zh, original) => {
    for (const [sel, value] of Object.entries(fill)) await page.fill(sel, value);
    await page.click(button);
    const line = page.locator('#messages li', { hasText: zh }).first();
    await line.waitFor({ timeout: 30000 });
    assert.equal(await line.locator('.detail').innerText(), original);
    return line;
  };
  const refused = await said('#btn-wifi-connect', { '#wifi-addr': '127.0.0.9:5555' },
    '无法连接 127.0.0.9:5555：手机没有在这个端口等待连接', "failed to connect to '127.0.0.9:5555': Connection refused");
  assert.equal(await refused.getAttribute('class'), 'error');
  await page.locator('#pair-box summary').click();
  await said('#btn-pair', { '#pair-addr': '127.0.0.2:41234', '#pair-code': '111111' },
    '配对失败：配对码不对，或配对窗口已关闭', 'Failed: Wrong password or connection was dropped.');
  const paired = await said('#btn-pair', { '#pair-addr': '127.0.0.2:41234', '#pair-code': '482915' },
    '配对成功：127.0.0.2:41234', 'Successfully paired to 127.0.0.2:41234 [guid=' + await mdnsName(app) + ']');
  assert.equal(await paired.getAttribute('class'), 'ok');

  // A typed address that connects is taken into use at once.
  await said('#btn-wifi-connect', { '#wifi-addr': '127.0.0.2:37123' }, '已连接 127.0.0.2:37123', 'connected to 127.0.0.2:37123');
  await page.locator('#conn-badge.ok', { hasText: 'SM-S921B · Android 15 · 127.0.0.2:37123' }).waitFor({ timeout: 20000 });
  await said('#btn-wifi-connect', { '#wifi-addr': '127.0.0.2' }, '已连接 127.0.0.2:5555', 'connected to 127.0.0.2:5555');
  await page.locator('#conn-badge.ok', { hasText: '127.0.0.2:5555' }).waitFor({ timeout: 20000 });
  await said('#btn-wifi-connect', { '#wifi-addr': '127.0.0.2:5555' }, '已经连接 127.0.0.2:5555', 'already connected to 127.0.0.2:5555');

  // adb lists three transports; the page one phone with three connections, the one in use marked.
  const listed = JSON.parse((await apiRequest(app, 'devices')).text.split('\r\n\r\n')[1]);
  assert.equal(listed.length, 3);
  await page.waitForFunction(() => document.querySelectorAll('#device-list .link').length === 3, null, { timeout: 10000 });
  assert.equal(await entries(page).count(), 1);
  assert.deepEqual(await page.locator('#device-list .link').allInnerTexts(),
    ['USB', 'WiFi 127.0.0.2:37123', 'WiFi 127.0.0.2:5555']);
  assert.equal(await page.locator('#device-list .link.in-use').innerText(), 'WiFi 127.0.0.2:5555');
  assert.equal(await text(page, '#device-list .dev-model'), 'SM-S921B');
  await page.snap('one-phone-three-connections');

  // Another connection of the phone in use is one click away.
  await page.locator('#device-list button.link', { hasText: 'USB' }).click();
  await page.locator('#conn-badge.ok', { hasText: 'SM-S921B · Android 15 · R5CX10ABCDE' }).waitFor({ timeout: 20000 });

  // At the window's smallest size the page keeps its layout: no sideways scrolling, each panel
  // title on one line.
  await page.setViewportSize({ width: 900, height: 640 });
  await page.waitForFunction(() => document.getElementById('live-state').textContent.startsWith('图层：'), null, { timeout: 20000 });
  const layout = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    titles: [...document.querySelectorAll('.panel-head h2')].filter((h) => h.offsetParent)
      .map((h) => [h.textContent, Math.round(h.getBoundingClientRect().height)]),
  }));
  assert.equal(layout.scroll, 0);
  for (const [title, height] of layout.titles) assert.ok(height < 24, `${title} is ${height} px high`);
  await page.snap('900x640');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

// The wireless-debugging service name the simulated phone advertises.
async function mdnsName(app) {
  const r = await new Promise((resolve) => {
    const p = spawn(path.join(BUILD, 'phone_sim', 'adb'), ['mdns', 'services'], {
      env: { ...process.env, PHONE_SIM_SCENARIO: path.join(app.root, 'scenario.json'), PHONE_SIM_STATE: path.join(app.root, 'phone') },
    });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', () => resolve(out));
  });
  return /^(\S+)\s+_adb-tls-connect\._tcp/m.exec(r)[1];
}

// ---------- the live view's clock ----------

test('live readings come on a fixed 1 s clock, never doubled, and the chart runs on wall-clock time', async () => {
  // Every phone command takes 0.25 s: a reading of several commands takes longer than a second.
  const slow = phone({ serial: 'SLOW0001', android: 15, model: 'Pixel 8', ip: '127.0.0.10' });
  slow.faults = { slow_all_s: 0.25 };
  const app = await startCorvane('cadence', slow, { addr: null });
  const page = await openPage(app, 'cadence');
  const calls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/live')) calls.push({ start: Date.now(), end: null, r }); });
  page.on('requestfinished', (r) => { const c = calls.find((x) => x.r === r); if (c) c.end = Date.now(); });
  await page.locator('#conn-badge.ok', { hasText: 'SLOW0001' }).waitFor({ timeout: 30000 });
  await page.waitForFunction(() => /^\d+\.\d$/.test(document.getElementById('live-fps').textContent), null, { timeout: 30000 });
  const from = calls.length;
  await new Promise((r) => setTimeout(r, 12000));
  const seen = calls.slice(from).filter((c) => c.end !== null);
  assert.ok(seen.length >= 3, seen.length + ' readings in 12 s');
  const took = seen.map((c) => c.end - c.start);
  const steps = seen.slice(1).map((c, i) => c.start - seen[i].start);
  note(`slow phone: live calls took ${summary(took)}; starts ${steps.join(', ')} ms apart`);
  for (let i = 1; i < seen.length; i++) {
    // Never two at once: each asks only after the last one answered…
    assert.ok(seen[i].start >= seen[i - 1].end, 'a reading was asked while the last one was out');
    // …and on the clock's ticks: whole seconds apart.
    const step = steps[i - 1] / 1000;
    assert.ok(step >= 0.8 && Math.abs(step - Math.round(step)) < 0.25, 'readings ' + steps[i - 1] + ' ms apart');
  }
  // The chart's points are placed on the wall clock, its labels the local mm:ss.
  const chart = await page.evaluate(() => ({ xs: liveChart.points.map((p) => p.x), label: clockLabel(Date.now() / 1000), now: Date.now() / 1000 }));
  assert.ok(chart.xs.length >= 2 && Math.abs(chart.xs[chart.xs.length - 1] - chart.now) < 5, JSON.stringify(chart));
  assert.match(chart.label, /^\d\d:\d\d$/);
  await page.locator('#live-chart').scrollIntoViewIfNeeded();
  await page.snap('slow-phone-live');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

// What the page shows of a run in progress, read at one moment: the live chart's points, the
// cards, and the time.
const runView = (page) => page.evaluate(() => ({
  now: Date.now() / 1000,
  xs: liveChart.points.map((p) => p.x),
  fps: document.getElementById('live-fps').textContent,
  power: document.getElementById('live-power').textContent,
  soc: document.getElementById('live-soc').textContent,
  batt: document.getElementById('live-batt').textContent,
  state: document.getElementById('live-state').textContent,
  paused: document.querySelectorAll('.paused').length,
}));

test('during a latency run and a Perfetto run the live chart and the power and temperature cards keep moving', async () => {
  const cases = [
    { name: 'run-live-latency', note: '按帧时间戳', rate: 60,
      device: phone({ serial: 'LIVE0001', android: 15, model: 'Pixel 8', ip: '127.0.0.11' }) },
    // 144 fps on an Android 14 phone: a Perfetto run, its live rates from the layer's latency table.
    { name: 'run-live-perfetto', note: '按帧时间戳', rate: 144,
      device: phone({ serial: 'LIVE0002', android: 14, model: '23078PND5G', ip: '127.0.0.12', fps: 144, hz: 144,
        vendor: 'xiaomi', soc: 'mtk' }) },
  ];
  for (const c of cases) {
    const app = await startCorvane(c.name, c.device);
    const page = await openPage(app, c.name);
    await page.locator('#conn-badge.ok', { hasText: c.device.wifi.ip + ':5555' }).waitFor({ timeout: 30000 });
    await page.waitForFunction(() => /^\d+\.\d$/.test(document.getElementById('live-fps').textContent), null,
      { timeout: 20000 });
    const liveCalls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/live')) liveCalls.push(Date.now()); });
    await page.fill('#seconds', '15');
    await page.click('#btn-start');
    await page.waitForFunction(() => document.getElementById('run-phase').textContent.includes('采集'), null,
      { timeout: 30000 });
    const gatheringFrom = Date.now();
    await new Promise((r) => setTimeout(r, 2500));
    // Six seconds watched: every rate reaches the chart within 1.5 s of the end of the second it
    // counts, and the cards are read once a second.
    const views = [];
    const delays = [];
    let newest = -Infinity;
    for (let i = 0; i < 30; i++) {
      const v = await runView(page);
      // What the first look finds was there before the watch began.
      if (i === 0) newest = Math.max(...v.xs);
      for (const x of v.xs) if (x > newest) { delays.push(v.now - x); newest = x; }
      if (i % 5 === 0) views.push(v);
      await new Promise((r) => setTimeout(r, 200));
    }
    await page.locator('#live-chart').scrollIntoViewIfNeeded();
    await page.snap('during-run');
    note(`${c.name}: rates reached the chart ${delays.map((d) => d.toFixed(2)).join(', ')} s after their second; ` +
      `fps ${views.map((v) => v.fps).join(', ')}`);
    assert.ok(delays.length >= 4 && Math.max(...delays) < 1.5, 'the chart lags ' + delays.join(', '));
    const first = views[0], last = views[views.length - 1];
    assert.ok(last.xs.length > first.xs.length && last.xs[last.xs.length - 1] > first.xs[first.xs.length - 1] + 3,
      JSON.stringify({ first: first.xs.slice(-3), last: last.xs.slice(-3) }));
    for (const v of views) {
      assert.equal(v.paused, 0);
      assert.match(v.state, new RegExp('^测试进行中 · ' + c.note + '$'));
      const fps = Number(v.fps);
      assert.ok(fps > c.rate * 0.9 && fps <= c.rate + 0.5, c.name + ': live fps ' + v.fps);
      assert.ok(Number(v.power) > 0.5 && Number(v.power) < 5, 'power ' + v.power);
      assert.match(v.soc, /^\d+\.\d$/);
      assert.match(v.batt, /^\d+\.\d$/);
    }
    // The cards follow the run's rows in the status reply, not live readings (none are asked
    // for while the run goes).
    assert.deepEqual(liveCalls.filter((t) => t > gatheringFrom), []);
    const st = await page.evaluate(() => api.status());
    const shown = await runView(page);
    const rows = st.metric_rows.slice(-3);
    assert.ok(rows.some((r) => (r.power / 1e6).toFixed(2) === shown.power && r.temp.toFixed(1) === shown.batt),
      JSON.stringify({ rows, shown }));
    await page.click('#btn-stop');
    await page.locator('#run-phase', { hasText: /完成|失败/ }).waitFor({ timeout: 120000 });
    assert.deepEqual(page.problems, []);
    await app.stop();
  }
});

test('a page reloaded during a run shows the phone connected and follows the run', async () => {
  const { app, page } = await connectedPage('reload', phone({ serial: 'RELOAD01', android: 15, model: 'Pixel 8', ip: '127.0.0.13' }));
  await page.fill('#seconds', '0');
  await page.click('#btn-start');
  await page.waitForFunction(() => document.getElementById('run-phase').textContent.includes('采集'), null,
    { timeout: 30000 });
  await page.reload();
  await page.locator('#conn-badge.ok', { hasText: 'Pixel 8 · Android 15 · 127.0.0.13:5555' }).waitFor({ timeout: 10000 });
  await page.waitForFunction(() => document.getElementById('run-phase').textContent.includes('采集'), null,
    { timeout: 10000 });
  assert.ok(await startDisabled(page));
  assert.ok(!(await page.locator('#btn-stop').isDisabled()));
  assert.ok(!(await page.locator('#btn-force').isDisabled()));
  // The status loop goes on: the chart fills from the run's live rates.
  await page.waitForFunction(() => liveChart.points.length >= 3, null, { timeout: 10000 });
  await new Promise((r) => setTimeout(r, 1500));
  assert.match(await text(page, '#live-state'), /^测试进行中 · 按帧时间戳$/);
  assert.match(await text(page, '#live-power'), /^\d+\.\d\d$/);
  await page.snap('reloaded-mid-run');
  await page.click('#btn-stop');
  await page.locator('#result-body').waitFor({ state: 'visible', timeout: 90000 });
  assert.equal(await text(page, '#run-phase'), '完成');
  assert.ok(!(await startDisabled(page)));
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('dual-cell power goes back to automatic; the run\'s length and source are kept across reloads', async () => {
  const { app, page } = await connectedPage('settings', phone({ serial: 'SETTINGS1', android: 15, model: 'Pixel 8', ip: '127.0.0.14' }));
  const cfg = () => JSON.parse(fs.readFileSync(path.join(app.home, '.corvane.json'), 'utf8'));
  assert.equal(await page.locator('#dual-select').inputValue(), 'auto');
  const said = {
    on: '双电芯功耗：开（功耗按两倍计算）',
    off: '双电芯功耗：关',
    auto: '双电芯功耗：自动（按电池节点数判断）',
  };
  for (const [choice, stored] of [['on', true], ['off', false], ['auto', null]]) {
    await page.selectOption('#dual-select', choice);
    await page.locator('#messages li.ok', { hasText: said[choice] }).last().waitFor({ timeout: 10000 });
    assert.strictEqual(cfg().dual_cell, stored);
  }
  await page.selectOption('#dual-select', 'off');
  await page.locator('#messages li.ok', { hasText: said.off }).last().waitFor({ timeout: 10000 });
  await page.selectOption('#mode', 'quick');
  await page.fill('#seconds', '25');
  await page.locator('#seconds').press('Tab');
  for (let i = 0; i < 50 && cfg().run_seconds !== 25; i++) await new Promise((r) => setTimeout(r, 100));
  const kept = cfg();
  assert.equal(kept.addr, '127.0.0.14');
  assert.strictEqual(kept.dual_cell, false);
  assert.deepEqual(Object.keys(kept).slice(-2), ['run_seconds', 'run_mode']);
  assert.equal(kept.run_seconds, 25);
  assert.equal(kept.run_mode, 'quick');
  await page.reload();
  await page.locator('#conn-badge.ok', { hasText: '127.0.0.14:5555' }).waitFor({ timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('seconds').value === '25', null, { timeout: 10000 });
  assert.equal(await page.locator('#mode').inputValue(), 'quick');
  assert.equal(await page.locator('#dual-select').inputValue(), 'off');
  await page.snap('settings-kept');
  await page.selectOption('#dual-select', 'auto');
  await page.locator('#messages li.ok', { hasText: said.auto }).last().waitFor({ timeout: 10000 });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('seconds').value === '25', null, { timeout: 10000 });
  assert.equal(await page.locator('#dual-select').inputValue(), 'auto');
  assert.deepEqual(page.problems, []);
  await app.stop();
});

test('scenes marked during a run, and every frame: the chart zooms to a hitch from the jank list', async () => {
  // A hitch of 13 vsyncs (108 ms) every 3 s: each one an app jank.
  const { app, page } = await connectedPage('scenes', phone({
    serial: 'SCENES01', android: 15, model: 'Pixel 8', ip: '127.0.0.15', fps: 120, hz: 120,
    frames: { burst_every_s: 3, burst_offset_s: 1.5, burst_len_s: 0.02, burst_min_extra: 12, burst_extra: 12 },
  }));
  assert.ok(await page.locator('#btn-mark').isDisabled());
  await page.fill('#seconds', '8');
  await page.click('#btn-start');
  const elapsedAtLeast = (s) => page.waitForFunction(
    (s) => document.getElementById('run-phase').textContent.includes('采集') &&
      Number(document.getElementById('run-elapsed').textContent) >= s, s, { timeout: 30000 });
  await elapsedAtLeast(2);
  await page.fill('#scene-label', '加载');
  await page.click('#btn-mark');
  await page.locator('#messages li.ok', { hasText: '已标记场景：加载' }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator('#scene-label').inputValue(), '');
  await elapsedAtLeast(4.5);
  await page.fill('#scene-label', '战斗');
  await page.locator('#scene-label').press('Enter');
  await page.locator('#messages li.ok', { hasText: '已标记场景：战斗' }).waitFor({ timeout: 5000 });
  assert.match(await text(page, '#scene-list'), /^label1 → 加载（\d+\.\d s） → 战斗（\d+\.\d s）$/);
  await page.snap('marked');
  await page.locator('#result-body').waitFor({ state: 'visible', timeout: 90000 });
  assert.ok(await page.locator('#btn-mark').isDisabled());
  const rows = await page.locator('#scenes tr').allInnerTexts();
  assert.equal(rows.length, 4, rows.join('\n'));
  assert.deepEqual(rows[0].split('\t'), ['场景', '时段', '平均帧率', '1% Low', '卡顿', '卡顿时长占比', '平均功耗', '最高电池温度']);
  const cells = rows.slice(1).map((r) => r.split('\t'));
  assert.deepEqual(cells.map((c) => c[0]), ['label1', '加载', '战斗']);
  for (const c of cells) {
    assert.match(c[1], /^\d+\.\d – \d+\.\d s$/, c.join(' | '));
    // 120 fps, less where a scene holds a hitch.
    assert.match(c[2], /^(1[01]\d\.\d\d|120\.00) fps$/, c.join(' | '));
    assert.match(c[6], /^\d+\.\d\d W$/, c.join(' | '));
  }
  await page.locator('#scenes-box').scrollIntoViewIfNeeded();
  await page.snap('scenes');

  // Every frame: the chart of the whole run, its janks listed; a jank chosen in the list
  // zooms the chart to the two seconds around it, rings it and gives that stretch's figures.
  await page.locator('#frames-box').waitFor({ state: 'visible', timeout: 10000 });
  await page.locator('#frame-chart canvas').waitFor({ timeout: 10000 });
  const janks = page.locator('#jank-list tr.jank-row');
  assert.ok(await janks.count() >= 2, await text(page, '#jank-list'));
  assert.match(await text(page, '#frame-stretch'), /^在图上拖动选择一段/);
  const first = janks.first();
  const [when, length, kind] = (await first.innerText()).split('\t');
  assert.match(when, /^\d+\.\d{3} s$/);
  assert.ok(Number(length.replace(' ms', '')) > 100, length);
  assert.equal(kind, '卡顿');
  await first.click();
  await page.waitForFunction(() => document.getElementById('frame-stretch').textContent.startsWith('所选'), null,
    { timeout: 10000 });
  assert.ok(await first.evaluate((row) => row.classList.contains('selected')));
  const stretch = await text(page, '#frame-stretch');
  assert.match(stretch, / · 卡顿 1 次 · /, stretch);
  assert.ok(await page.evaluate(() => frameChart.highlight !== null && frameChart.range.janks.length === 1));
  const t = Number(when.replace(' s', ''));
  const shown = await page.evaluate(() => [frameChart.plot.scales.x.min, frameChart.plot.scales.x.max]);
  assert.ok(shown[0] <= t && t <= shown[1] && shown[1] - shown[0] <= 2.01, JSON.stringify(shown));
  await page.locator('#frames-box').scrollIntoViewIfNeeded();
  await page.snap('jank-zoomed');
  await page.click('#btn-frames-reset');
  await page.waitForFunction(() => document.getElementById('frame-stretch').textContent.startsWith('在图上'), null,
    { timeout: 10000 });
  await page.click('#btn-frames-csv');
  const exported = page.locator('#messages li.ok', { hasText: '逐帧 CSV 已导出：' });
  await exported.waitFor({ timeout: 10000 });
  const csvPath = (await exported.innerText()).split('逐帧 CSV 已导出：')[1].trim();
  const csvLines = fs.readFileSync(csvPath, 'utf8').split('\r\n');
  assert.equal(csvLines[0], '\ufeffTime[s],Interval[ms],Jank,Label');
  assert.ok(csvLines.some((l) => /,卡顿,(加载|战斗|label1)$/.test(l)));

  // A second, shorter run, then the two compared from the history: the key figures side by
  // side and the curves overlaid; an opened entry shows its every frame too.
  await page.fill('#seconds', '3');
  await page.click('#btn-start');
  await page.locator('#messages li.ok', { hasText: '测试完成' }).nth(1).waitFor({ timeout: 90000 });
  await page.click('.tab[data-tab=history]');
  const entries = page.locator('#history-list tr[data-id]');
  await entries.nth(1).waitFor({ timeout: 10000 });
  assert.ok(await page.locator('#btn-compare').isDisabled());
  await entries.nth(0).locator('input.compare-pick').check();
  await entries.nth(1).locator('input.compare-pick').check();
  await page.click('#btn-compare');
  await page.locator('#compare-view').waitFor({ state: 'visible', timeout: 10000 });
  const table = (await page.locator('#compare-table tr').allInnerTexts()).map((r) => r.split('\t'));
  assert.deepEqual(table[0], ['指标', 'A', 'B', 'B 相对 A']);
  const avg = table.find((r) => r[0] === '平均帧率');
  assert.match(avg[1], /^1[01]\d(\.\d+)? fps$/, avg.join(' | '));
  assert.match(avg[3], /^([+-][\d.]+（[+-][\d.]+%）|.*持平)/, avg.join(' | '));
  const measured = table.find((r) => r[0] === '测试时长');
  assert.ok(Number(measured[1].split(' ')[0]) > Number(measured[2].split(' ')[0]), measured.join(' | '));
  assert.equal(await page.locator('#compare-fps canvas, #compare-power canvas, #compare-temp canvas').count(), 3);
  await page.snap('comparison');
  await entries.nth(1).locator('button.view').click();
  await page.click('.tab[data-tab=test]');
  await page.locator('#frames-box').waitFor({ state: 'visible', timeout: 10000 });
  assert.ok(await page.locator('#jank-list tr.jank-row').count() >= 2);
  assert.deepEqual(page.problems, []);
  await app.stop();
});
