// The frame-time chart of one run (uPlot): every frame interval, reduced by the program to the
// shortest and longest interval of each pixel column of the range shown (the frame_range
// reply), with the app's janks marked by kind. Dragging across the chart asks the program for
// that stretch; the page shows the stretch's statistics beside it.
'use strict';

const JANK_COLORS = { 2: '#f5a623', 3: '#e5484d' };
const JANK_NAMES = { 2: '卡顿', 3: '严重卡顿' };

class FrameChart {
  // fetchRange(from, to, columns): a frame_range reply's data, or null; onZoom(range) after a
  // range the user chose is shown.
  constructor(box, { fetchRange, onZoom } = {}) {
    this.box = box;
    this.fetchRange = fetchRange;
    this.onZoom = onZoom;
    this.range = null;
    this.highlight = null;  // the jank [t, ms, kind] ringed on the chart
    this.plot = null;
    this.drawnAt = 0;  // performance.now() when the chart last finished drawing
  }

  columns() { return Math.max(200, Math.round(this.box.clientWidth || 800)); }

  // Draws a range as the program answered it.
  show(range) {
    this.range = range;
    const data = [range.t, range.min_ms, range.max_ms];
    if (!this.plot) this.plot = new uPlot(this.options(), data, this.box);
    else this.plot.setData(data, false);
    const end = Math.min(range.to_s, isFinite(range.span_s) ? range.span_s : range.to_s);
    this.plot.setScale('x', { min: range.from_s, max: Math.max(end, range.from_s + 0.001) });
  }

  async zoom(from, to) {
    const range = await this.fetchRange(from, to, this.columns());
    if (!range) return;
    this.show(range);
    if (this.onZoom) this.onZoom(range);
  }

  ring(jank) {
    this.highlight = jank;
    if (this.plot) this.plot.redraw(false);
  }

  options() {
    const ms = (u, v) => (v == null ? '—' : v.toFixed(2) + ' ms');
    return {
      width: this.columns(),
      height: 260,
      scales: { x: { time: false }, y: { range: (u, min, max) => [0, Math.max(40, (max || 0) * 1.1)] } },
      series: [
        { label: '时间', value: (u, v) => (v == null ? '—' : v.toFixed(3) + ' s') },
        // Each interval holds its value from the frame before it to its own frame.
        { label: '最短帧时间', stroke: '#a9c1ee', width: 1, value: ms, paths: uPlot.paths.stepped({ align: 1 }) },
        { label: '最长帧时间', stroke: '#2f6fdf', width: 1.5, value: ms, paths: uPlot.paths.stepped({ align: 1 }) },
      ],
      axes: [
        { values: (u, ticks) => ticks.map((t) => t + ' s') },
        { values: (u, ticks) => ticks.map((t) => t + ' ms'), size: 64 },
      ],
      cursor: { drag: { x: true, y: false, setScale: false } },
      hooks: {
        setSelect: [(u) => {
          if (u.select.width < 3) return;
          const from = u.posToVal(u.select.left, 'x');
          const to = u.posToVal(u.select.left + u.select.width, 'x');
          u.setSelect({ left: 0, width: 0, top: 0, height: 0 }, false);
          this.zoom(from, to);
        }],
        draw: [(u) => this.drawJanks(u)],
      },
    };
  }

  drawJanks(u) {
    const janks = this.range ? this.range.janks : [];
    const ctx = u.ctx;
    const r = 3.5 * devicePixelRatio;
    ctx.save();
    for (const jank of janks) {
      const [t, ms, kind] = jank;
      const x = u.valToPos(t, 'x', true);
      const y = u.valToPos(ms, 'y', true);
      ctx.fillStyle = JANK_COLORS[kind] || JANK_COLORS[2];
      ctx.beginPath();
      ctx.arc(x, y, r, 0, 2 * Math.PI);
      ctx.fill();
      if (this.highlight && this.highlight[0] === t) {
        ctx.strokeStyle = '#111';
        ctx.lineWidth = 2 * devicePixelRatio;
        ctx.beginPath();
        ctx.arc(x, y, 2.2 * r, 0, 2 * Math.PI);
        ctx.stroke();
      }
    }
    ctx.restore();
    this.drawnAt = performance.now();
  }

  resize() {
    if (this.plot) this.plot.setSize({ width: this.columns(), height: 260 });
  }
}
