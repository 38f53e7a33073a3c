// The page's frame-time chart drawing one range answer (a JSON file named on the command line)
// in headless Chromium: the page's own chart code and uPlot, drawn 15 times at 1180 by 800;
// prints "frames draw_ms: <median> ms".
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs';

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const range = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1180, height: 800 } });
  await page.setContent('<div id="box" style="width:1100px"></div>');
  for (const file of ['ui/node_modules/uplot/dist/uPlot.iife.min.js', 'ui/frame_chart.js'])
    await page.addScriptTag({ content: fs.readFileSync(path.join(source, file), 'utf8') });
  const times = await page.evaluate(async (range) => {
    const chart = new FrameChart(document.getElementById('box'));
    const out = [];
    for (let i = 0; i < 15; ++i) {
      const start = performance.now();
      chart.show(range);
      while (!(chart.drawnAt >= start)) await new Promise((r) => setTimeout(r, 0));
      out.push(chart.drawnAt - start);
    }
    return out;
  }, range);
  times.sort((a, b) => a - b);
  console.log(`frames draw_ms: ${times[Math.floor(times.length / 2)].toFixed(1)} ms`);
} finally {
  await browser.close();
}
