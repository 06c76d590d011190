// Board panel: watches the serial device through the relay's WebSocket and
// shows the board's state from status.sh. Plain browser JavaScript without a
// bundler; the one library, xterm.js for the terminal view, comes from the
// board's own vendor/ folder: the board serves everything itself and has no
// internet access.
'use strict';

(() => {
  const RELAY_DEFAULT_PORT = 8082;       // the relay's own default port
  const STATUS_SCRIPT = '/status.sh';
  const WHOAMI_SCRIPT = '/whoami.sh';    // who signed in, when the panel asks for a sign-in
  const STATUS_INTERVAL_MS = 3000;       // board state changes slowly; a script run costs a fork
  const STATUS_TIMEOUT_MS = 4000;        // the server gives a request 5 s; give up a little earlier
  const BACKOFF_FIRST_MS = 500;          // first retry soon: a relay restart takes about a second
  const BACKOFF_MAX_MS = 30000;          // a relay that keeps refusing hears from a page twice a minute at most
  // The relay's console protocol: device bytes as binary messages, what the
  // relay knows (the port, where its history ends, answers) as JSON events,
  // and requests for BREAK and the modem lines. An older relay does not
  // choose it and sends today's stream.
  const CONSOLE_PROTOCOL = 'board-console.1';
  const TERMINAL_SCROLLBACK = 5000;      // rows a terminal keeps above its screen
  const BREAK_MS = 250;                  // long enough for any baud rate's receiver to see a break
  const PULSE_MS = 100;                  // a reset pulse: boards' reset circuits need a few ms
  const CONSOLE_MAX_ROWS = 1000;         // the console keeps a bounded history in the page
  const KEPT_MAX_BYTES = 65536;          // what the console can show again in its other view
  const KEPT_MAX_ENTRIES = 4000;         // the same for events and sent lines, a few bytes each
  const HEX_ROW_BYTES = 16;              // bytes per row of the hex view, as hex dumps print them
  const LINE_MAX_CHARS = 4096;           // a device that never ends its line still gets shown
  const SERIES_MAX = 8;                  // more tiles than this would not fit a screen
  const SAMPLES_MAX = 240;               // points per series kept for the chart
  const SEND_MAX_CHARS = 1024;           // a line for a device's console, far below the relay's message limit
  const SENT_HISTORY_MAX = 50;           // lines recalled with the arrow keys
  const ENDING_KEY = 'board-panel.line-ending';
  const VIEW_KEY = 'board-panel.console-view';   // "lines" or "terminal"
  // What the page adds after a line it sends; devices differ in what ends a command.
  const LINE_ENDINGS = {
    none: { text: '', label: '' },
    cr: { text: '\r', label: 'CR' },
    lf: { text: '\n', label: 'LF' },
    crlf: { text: '\r\n', label: 'CR LF' },
  };
  const DEFAULT_ENDING = 'lf';

  const $ = (id) => document.getElementById(id);
  const encoder = new TextEncoder();
  const {
    clockTime, plural, socketUrl, LineAssembler, Readings, cssColor, seriesColor, prepareCanvas,
  } = BoardStream;

  // ---------------------------------------------------------------- helpers

  function formatBytes(bytes) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
  }

  function formatDuration(totalSeconds) {
    const s = Math.floor(totalSeconds);
    const days = Math.floor(s / 86400);
    const hours = Math.floor((s % 86400) / 3600);
    const minutes = Math.floor((s % 3600) / 60);
    if (days > 0) return `${days} d ${hours} h ${minutes} min`;
    if (hours > 0) return `${hours} h ${minutes} min`;
    return `${minutes} min ${s % 60} s`;
  }

  function relayPort() {
    const requested = Number(new URLSearchParams(location.search).get('port'));
    return Number.isInteger(requested) && requested > 0 && requested < 65536 ? requested : RELAY_DEFAULT_PORT;
  }

  // This page's address with another host name or relay port, keeping the rest (and so ?port=).
  function pageAddress(change) {
    const address = new URL(location.href);
    address.hash = '';
    if (change.hostname) address.hostname = change.hostname;
    if (change.port) address.searchParams.set('port', String(change.port));
    return address.href;
  }

  // ---------------------------------------------------------- serial console

  // A hex dump of one message, as rows of offset, the bytes in hex (in two
  // groups of eight) and the printable ASCII, each other byte shown as '.'.
  function hexDump(bytes) {
    const digits = Math.max(4, Math.max(bytes.length - 1, 0).toString(16).length);
    const rows = [];
    for (let start = 0; start === 0 || start < bytes.length; start += HEX_ROW_BYTES) {
      const chunk = bytes.subarray(start, start + HEX_ROW_BYTES);
      const hex = Array.from(chunk, (b, i) => (i === HEX_ROW_BYTES / 2 ? ' ' : '') + b.toString(16).padStart(2, '0'));
      const ascii = Array.from(chunk, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
      rows.push({ offset: start.toString(16).padStart(digits, '0'), bytes: hex.join(' '), ascii });
    }
    return rows;
  }

  // The stream as lines of text or, in the hex view, as a hex dump of each
  // message. What arrived stays kept (within KEPT_MAX_BYTES), so that the
  // other view can show it again. Until the user picks a view, it follows
  // the stream: text for text messages, hex for binary ones.
  class ConsoleView {
    constructor(element, stats, follow, hexButton) {
      this.element = element;
      this.stats = stats;
      this.follow = follow;
      this.hexButton = hexButton;
      this.hex = false;
      this.chosen = false;
      this.kept = [];        // the messages, events and sent lines shown, oldest first
      this.keptBytes = 0;
      this.assembler = new LineAssembler(LINE_MAX_CHARS);
      this.openRow = null;   // the row of a line whose end has not arrived yet
      this.lines = 0;
      this.messages = 0;
      this.bytes = 0;
      this.replaying = false;   // between the relay's history and live events
      this.replayed = 0;        // messages of the current replay
      hexButton.addEventListener('click', () => {
        this.chosen = true;
        this.showAs(!this.hex);
      });
    }

    // One message of the relay: its text (a binary one decoded), its bytes
    // (a text one's UTF-8) and whether it came as binary.
    addMessage(message, time) {
      if (!this.chosen && message.binary !== this.hex) this.showAs(message.binary);
      const atBottom = this.isAtBottom();
      const entry = { kind: 'data', time, replayed: this.replaying, ...message };
      if (this.replaying) this.replayed += 1;
      this.keep(entry, message.bytes.length);
      this.lines += this.show(entry);
      this.messages += 1;
      this.bytes += message.bytes.length;
      this.finish(atBottom);
      return entry;
    }

    // The relay's history event: the messages up to its live event are what
    // it kept from before the page connected.
    beginHistory() {
      this.replaying = true;
      this.replayed = 0;
    }

    // The relay's live event: a divider after the replayed messages, if any.
    endHistory(time) {
      const replayed = this.replaying && this.replayed > 0;
      this.replaying = false;
      if (!replayed) return;
      const atBottom = this.isAtBottom();
      const divider = { kind: 'divider', time, text: 'history up to here · live below' };
      this.keep(divider, 0);
      this.show(divider);
      this.finish(atBottom);
    }

    addEvent(text, time) {
      const atBottom = this.isAtBottom();
      const entry = { kind: 'event', time, text };
      this.keep(entry, text.length);
      this.show(entry);
      this.finish(atBottom);
    }

    // A line the user sent, with the line end the page added; it is not
    // counted with the received lines.
    addSent(text, ending, time) {
      const entry = { kind: 'sent', time, text, ending };
      this.keep(entry, text.length);
      this.show(entry);
      this.finish(true);
    }

    clear() {
      this.element.replaceChildren();
      this.openRow = null;
      this.kept = [];
      this.keptBytes = 0;
      this.lines = 0;
      this.messages = 0;
      this.bytes = 0;
      this.showStats();
    }

    // Shows everything kept again in the hex or the text view.
    showAs(hex) {
      this.hex = hex;
      this.hexButton.setAttribute('aria-pressed', String(hex));
      this.element.dataset.view = hex ? 'hex' : 'text';
      this.redraw();
    }

    redraw() {
      const atBottom = this.isAtBottom();
      this.element.replaceChildren();
      this.openRow = null;
      this.assembler = new LineAssembler(LINE_MAX_CHARS);
      for (const entry of this.kept) this.show(entry);
      this.finish(atBottom);
    }

    keep(entry, size) {
      entry.size = size;
      this.kept.push(entry);
      this.keptBytes += size;
      while (this.keptBytes > KEPT_MAX_BYTES || this.kept.length > KEPT_MAX_ENTRIES) {
        this.keptBytes -= this.kept.shift().size;
      }
    }

    // Adds the rows of one kept entry in the current view; returns the
    // lines a message completed.
    show(entry) {
      if (entry.kind === 'event' || entry.kind === 'divider') {
        this.addRow(entry.kind, entry.time, entry.text);
      } else if (entry.kind === 'sent') {
        this.addSentRow(entry.text, entry.ending, entry.time);
      } else {
        // Lines are followed in either view, so that the text view can
        // take over where the stream is. A replayed message's time would be
        // when the page got it, not when the device sent it, which the page
        // cannot know: it shows none.
        const complete = this.assembler.push(entry.text);
        const [kind, time] = entry.replayed ? ['data replayed', null] : ['data', entry.time];
        if (this.hex) this.addHexRows(entry.bytes, time, kind);
        else this.addLines(complete, this.assembler.partial, time, kind);
        return complete.length;
      }
      return 0;
    }

    addLines(lines, partial, time, kind) {
      for (const line of lines) {
        if (this.openRow) {
          this.setRowText(this.openRow, line);
          this.openRow.classList.remove('open');
          this.openRow = null;
        } else {
          this.addRow(kind, time, line);
        }
      }
      const rest = partial.replace(/\r/g, '');
      if (rest) {
        if (!this.openRow) {
          this.openRow = this.addRow(kind, time, rest);
          this.openRow.classList.add('open');
        } else {
          this.setRowText(this.openRow, rest);
        }
      }
    }

    // One row per 16 bytes; the time only on a message's first row.
    addHexRows(bytes, time, kind) {
      hexDump(bytes).forEach((dump, index) => {
        const row = this.addRow(`${kind} hex`, time, null);
        if (index > 0) row.classList.add('more');
        for (const [name, text] of Object.entries(dump)) {
          const cell = document.createElement('span');
          cell.className = name;
          cell.textContent = text;
          row.append(cell);
        }
      });
    }

    addSentRow(text, ending, time) {
      const row = this.addRow('sent', time, text);
      if (ending) {
        const tag = document.createElement('span');
        tag.className = 'ending';
        tag.textContent = ending;
        row.append(tag);
      }
    }

    // A row with its time (null for a replayed one) and, unless `text` is
    // null, the text.
    addRow(kind, time, text) {
      const row = document.createElement('div');
      row.className = `row ${kind}`;
      const stamp = document.createElement('time');
      if (time) {
        stamp.dateTime = time.toISOString();
        stamp.textContent = clockTime(time, true);
      } else {
        stamp.textContent = 'earlier';
        stamp.title = 'Replayed by the relay from what it kept before this page connected';
      }
      row.append(stamp);
      if (text !== null) {
        const body = document.createElement('span');
        body.className = 'text';
        row.append(body);
        this.setRowText(row, text);
      }
      this.element.append(row);
      while (this.element.childElementCount > CONSOLE_MAX_ROWS) {
        if (this.element.firstElementChild === this.openRow) this.openRow = null;
        this.element.firstElementChild.remove();
      }
      return row;
    }

    setRowText(row, text) {
      row.querySelector('.text').textContent = text === '' ? '\u00a0' : text;
    }

    isAtBottom() {
      const el = this.element;
      return el.scrollHeight - el.scrollTop - el.clientHeight < 24;
    }

    // Keeps the newest line in view while the user follows the stream and
    // has not scrolled back to read something older.
    finish(wasAtBottom) {
      if (this.follow.checked && wasAtBottom) this.element.scrollTop = this.element.scrollHeight;
      this.showStats();
    }

    showStats() {
      const [count, unit] = this.hex ? [this.messages, 'message'] : [this.lines, 'line'];
      this.stats.textContent = `${plural(count, unit)} · ${formatBytes(this.bytes)}`;
    }
  }

  // ---------------------------------------------------------------- terminal

  // The stream on a terminal: xterm.js takes the device's bytes as they came
  // and draws what a terminal would (colours, cursor movement, clearing,
  // backspaces, carriage-return overwrites), and with writes allowed turns
  // keys and pastes into the bytes a terminal sends. Fed whichever view is
  // shown, so that switching shows the same screen; drawn into the page only
  // once first shown, as xterm.js measures its cells there. Without the
  // vendored xterm.js (a tree where scripts/vendor.sh has not run) the page
  // offers the line view only. The element carries the Terminal as `xterm`,
  // for tools that read its buffer.
  class TerminalView {
    constructor(element) {
      this.element = element;
      this.available = typeof window.Terminal === 'function';
      this.opened = false;
      this.live = null;       // where the relay's history ended: { marker, below, decoration }
      if (!this.available) return;
      this.term = new window.Terminal({
        scrollback: TERMINAL_SCROLLBACK,
        disableStdin: true,
        cursorBlink: false,
        fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
        fontSize: 13,
        theme: { background: cssColor('--console-bg') || '#0f1720' },
        // The divider where the relay's history ends is a decoration, which
        // xterm.js still counts as proposed API.
        allowProposedApi: true,
      });
      this.fit = window.FitAddon ? new window.FitAddon.FitAddon() : null;
      if (this.fit) this.term.loadAddon(this.fit);
      element.xterm = this.term;
      new ResizeObserver(() => this.fitToElement()).observe(element);
    }

    write(bytes) {
      if (this.available) this.term.write(bytes);
    }

    // Keys typed and text pasted, as the bytes a terminal sends: Enter as CR,
    // Ctrl-C as 0x03, a paste as one piece. `send` is null while nothing
    // may be sent.
    takeInput(send) {
      if (!this.available) return;
      this.term.options.disableStdin = !send;
      this.sendInput = send;
      if (this.inputWired) return;
      this.inputWired = true;
      this.term.onData((data) => { if (this.sendInput) this.sendInput(data); });
      // Some mouse reports are bytes, not text.
      this.term.onBinary((data) => {
        if (this.sendInput) this.sendInput(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff));
      });
    }

    show() {
      if (!this.available) return;
      if (!this.opened) {
        this.term.open(this.element);
        this.opened = true;
        this.decorateLive();
      }
      this.fitToElement();
      this.term.focus();
    }

    fitToElement() {
      if (this.opened && this.fit && this.element.clientWidth > 0) this.fit.fit();
    }

    clear() {
      if (this.available) this.term.clear();
    }

    // A replay of the relay's history follows: the terminal starts again
    // from it, so that the screen is the one every page of the relay shows.
    beginHistory() {
      if (!this.available) return;
      this.dropLive();
      this.term.reset();
    }

    // The relay's live event, after `replayed` messages of history: a
    // divider, drawn beside the rows rather than written into them, so that
    // the device's screen stays as it is. It goes where the cursor is once
    // the history has been drawn: above the cursor's row if that is empty
    // (live output starts there), else below it (history ended mid-line).
    endHistory(replayed) {
      if (!this.available || !replayed) return;
      this.term.write('', () => {
        this.dropLive();
        const below = this.term.buffer.active.cursorX > 0;
        this.live = { marker: this.term.registerMarker(0), below, decoration: null };
        this.decorateLive();
      });
    }

    decorateLive() {
      const live = this.live;
      if (!this.opened || !live || live.decoration || live.marker.isDisposed) return;
      live.decoration = this.term.registerDecoration({ marker: live.marker, width: this.term.cols, layer: 'top' });
      if (!live.decoration) return;
      live.decoration.onRender((element) => {
        element.classList.add('live-divider');
        element.classList.toggle('below', live.below);
        element.title = 'history up to here · live below';
        if (!element.firstChild) {
          const label = document.createElement('span');
          label.textContent = 'history up to here · live below';
          element.append(label);
        }
      });
    }

    dropLive() {
      if (!this.live) return;
      if (this.live.decoration) this.live.decoration.dispose();
      this.live.marker.dispose();
      this.live = null;
    }
  }

  // ------------------------------------------------------------------ charts

  function valueRange(samples) {
    let min = Infinity;
    let max = -Infinity;
    for (const s of samples) {
      min = Math.min(min, s.value);
      max = Math.max(max, s.value);
    }
    if (min === max) {
      const margin = Math.abs(min) * 0.01 || 1;
      return { min: min - margin, max: max + margin };
    }
    const margin = (max - min) * 0.08;
    return { min: min - margin, max: max + margin };
  }

  // Round axis steps (1, 2 or 5 times a power of ten) giving about `count` ticks.
  function axisTicks(range, count) {
    const raw = (range.max - range.min) / count;
    const magnitude = 10 ** Math.floor(Math.log10(raw));
    const step = [1, 2, 5, 10].map((f) => f * magnitude).find((s) => s >= raw);
    const ticks = [];
    for (let v = Math.ceil(range.min / step) * step; v <= range.max; v += step) ticks.push(v);
    return { ticks, decimals: Math.max(0, -Math.floor(Math.log10(step))) };
  }

  // The samples span the whole width; once SAMPLES_MAX are kept the chart scrolls.
  function tracePath(ctx, samples, box, range) {
    const xStep = samples.length > 1 ? box.width / (samples.length - 1) : 0;
    const xStart = box.x + box.width - xStep * (samples.length - 1);
    const y = (v) => box.y + box.height - ((v - range.min) / (range.max - range.min)) * box.height;
    ctx.beginPath();
    samples.forEach((s, i) => {
      const x = xStart + i * xStep;
      if (i === 0) ctx.moveTo(x, y(s.value));
      else ctx.lineTo(x, y(s.value));
    });
    return { xStart, xEnd: xStart + xStep * (samples.length - 1), y };
  }

  function drawSparkline(canvas, series) {
    const area = prepareCanvas(canvas);
    if (!area || series.samples.length === 0) return;
    const { ctx, width, height } = area;
    const range = valueRange(series.samples);
    ctx.strokeStyle = seriesColor(series);
    ctx.lineWidth = 1.5;
    ctx.lineJoin = 'round';
    tracePath(ctx, series.samples, { x: 1, y: 2, width: width - 2, height: height - 4 }, range);
    ctx.stroke();
  }

  function drawChart(canvas, series) {
    const area = prepareCanvas(canvas);
    if (!area) return;
    const { ctx, width, height } = area;
    const textColor = cssColor('--muted');
    const gridColor = cssColor('--grid');
    ctx.font = '12px system-ui, sans-serif';
    if (!series || series.samples.length === 0) {
      ctx.fillStyle = textColor;
      ctx.textAlign = 'center';
      ctx.fillText('Waiting for numeric values in the serial stream', width / 2, height / 2);
      return;
    }
    const range = valueRange(series.samples);
    const { ticks, decimals } = axisTicks(range, 5);
    const labelWidth = Math.max(...ticks.map((t) => ctx.measureText(t.toFixed(decimals)).width)) + 12;
    const box = { x: labelWidth, y: 10, width: width - labelWidth - 8, height: height - 34 };
    const y = (v) => box.y + box.height - ((v - range.min) / (range.max - range.min)) * box.height;

    ctx.strokeStyle = gridColor;
    ctx.fillStyle = textColor;
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    for (const t of ticks) {
      const ty = Math.round(y(t)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(box.x, ty);
      ctx.lineTo(box.x + box.width, ty);
      ctx.stroke();
      ctx.fillText(t.toFixed(decimals), box.x - 8, ty);
    }

    const color = seriesColor(series);
    ctx.lineWidth = 2;
    ctx.lineJoin = 'round';
    ctx.strokeStyle = color;
    const trace = tracePath(ctx, series.samples, box, range);
    ctx.stroke();
    // A light fill under the line makes the trend readable at a glance.
    ctx.lineTo(trace.xEnd, box.y + box.height);
    ctx.lineTo(trace.xStart, box.y + box.height);
    ctx.closePath();
    ctx.globalAlpha = 0.12;
    ctx.fillStyle = color;
    ctx.fill();
    ctx.globalAlpha = 1;

    const first = series.samples[0];
    const last = series.samples[series.samples.length - 1];
    ctx.fillStyle = color;
    ctx.beginPath();
    ctx.arc(trace.xEnd, trace.y(last.value), 3.5, 0, Math.PI * 2);
    ctx.fill();

    ctx.fillStyle = textColor;
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'right';
    const lastLabel = clockTime(last.time, false);
    ctx.fillText(lastLabel, box.x + box.width, height - 6);
    const firstLabel = clockTime(first.time, false);
    if (trace.xStart + ctx.measureText(firstLabel).width * 2 + 16 < box.x + box.width) {
      ctx.textAlign = 'left';
      ctx.fillText(firstLabel, trace.xStart, height - 6);
    }
  }

  // ------------------------------------------------------- readings display

  class ReadingsView {
    constructor(readings) {
      this.readings = readings;
      this.tiles = $('tiles');
      this.chart = $('chart');
      this.caption = $('chart-caption');
      this.summary = $('readings-summary');
      this.tileOf = new Map();
      this.selected = null;
      this.pending = false;
      new ResizeObserver(() => this.schedule()).observe(this.chart);
      window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => this.schedule());
    }

    // Redraws at most once per frame, however many lines arrived.
    schedule() {
      if (this.pending) return;
      this.pending = true;
      requestAnimationFrame(() => {
        this.pending = false;
        this.render();
      });
    }

    render() {
      for (const series of this.readings.series.values()) this.renderTile(series);
      if (!this.selected && this.readings.series.size > 0) this.select(this.readings.series.keys().next().value);
      const series = this.readings.series.get(this.selected);
      drawChart(this.chart, series);
      if (series && series.samples.length > 0) {
        const last = series.samples[series.samples.length - 1];
        const text = `${series.name}: ${last.value.toFixed(series.decimals)}${series.unit}`;
        this.chart.setAttribute('aria-label', `Chart of ${series.name}, last ${series.samples.length} values; latest ${text}`);
        this.caption.textContent = `${series.name} — last ${series.samples.length} values. Select a tile to chart another value.`;
        this.summary.textContent = `${plural(this.readings.series.size, 'value')} found`;
      }
    }

    renderTile(series) {
      let tile = this.tileOf.get(series.name);
      if (!tile) {
        tile = this.createTile(series);
        this.tileOf.set(series.name, tile);
      }
      const samples = series.samples;
      if (samples.length === 0) return;
      const last = samples[samples.length - 1].value;
      let min = Infinity;
      let max = -Infinity;
      for (const s of samples) {
        min = Math.min(min, s.value);
        max = Math.max(max, s.value);
      }
      tile.querySelector('.tile-value').textContent = last.toFixed(series.decimals);
      tile.querySelector('.tile-unit').textContent = series.unit;
      tile.querySelector('.tile-range').textContent =
        `${min.toFixed(series.decimals)} – ${max.toFixed(series.decimals)}`;
      tile.style.setProperty('--tile-color', seriesColor(series));
      drawSparkline(tile.querySelector('canvas'), series);
    }

    createTile(series) {
      const item = document.createElement('div');
      item.setAttribute('role', 'listitem');
      const tile = document.createElement('button');
      tile.type = 'button';
      tile.className = 'tile';
      tile.dataset.series = series.name;
      tile.setAttribute('aria-pressed', 'false');
      tile.innerHTML =
        '<span class="tile-name"></span>' +
        '<span class="tile-reading"><span class="tile-value">—</span> <span class="tile-unit"></span></span>' +
        '<canvas class="spark" aria-hidden="true"></canvas>' +
        '<span class="tile-range" title="lowest – highest value shown"></span>';
      tile.querySelector('.tile-name').textContent = series.name;
      tile.addEventListener('click', () => {
        this.select(series.name);
        this.schedule();
      });
      item.append(tile);
      this.tiles.append(item);
      return tile;
    }

    select(name) {
      this.selected = name;
      for (const [key, tile] of this.tileOf) tile.setAttribute('aria-pressed', String(key === name));
    }
  }

  // ------------------------------------------------------ relay connection

  class RelayConnection {
    constructor(url, handlers) {
      this.url = url;
      this.handlers = handlers;
      this.socket = null;
      this.attempt = 0;
      this.retryTimer = 0;
      this.countdownTimer = 0;
      this.everConnected = false;
      this.console = false;   // whether the open connection speaks the console protocol
    }

    connect() {
      this.cancelRetry();
      this.handlers.onState('connecting', { url: this.url });
      let socket;
      try {
        // Browsers fail a connection whose offer the server answers with no
        // subprotocol, and an older relay names none it does not know: it
        // takes "chat", which changes nothing in its stream, so the page
        // offers that too. A relay that speaks the console protocol picks it.
        socket = new WebSocket(this.url, [CONSOLE_PROTOCOL, 'chat']);
      } catch (error) {
        this.handlers.onState('failed', { reason: error.message });
        return;
      }
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      let opened = false;
      socket.addEventListener('open', () => {
        opened = true;
        this.console = socket.protocol === CONSOLE_PROTOCOL;
        this.attempt = 0;
        this.everConnected = true;
        this.handlers.onState('open', { url: this.url, console: this.console });
      });
      // A text message comes as a string, a binary one (under the console
      // protocol, or the older relay's --binary) as an ArrayBuffer.
      socket.addEventListener('message', (event) => this.handlers.onMessage(event.data));
      // A browser hides why a connection failed (a refused handshake and a
      // closed port look the same to a page); whether it ever opened is all
      // it can tell, and the board's state tells the rest.
      socket.addEventListener('close', (event) => {
        if (this.socket !== socket) return;
        this.socket = null;
        const reason = !opened ? 'failed' : event.wasClean ? 'the relay closed the connection' : 'connection lost';
        this.scheduleRetry(reason);
      });
    }

    // Sends one message, text for a string and binary for bytes; false when
    // there is no open connection.
    send(data) {
      if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
      this.socket.send(data);
      return true;
    }

    // Text or bytes for the device. Under the console protocol they go as a
    // binary message, as its text messages are requests; an older relay
    // takes text only.
    sendToDevice(data) {
      if (this.console) return this.send(typeof data === 'string' ? encoder.encode(data) : data);
      return typeof data === 'string' && this.send(data);
    }

    // A request of the console protocol (BREAK, the modem lines); false when
    // the relay does not speak it.
    request(fields) {
      return this.console && this.send(JSON.stringify(fields));
    }

    // Retries soon after a connection that was open, and doubles the wait
    // with each attempt that does not open: a relay that refuses the page
    // (its host rule, origin, sign-in, or too many clients) prints every
    // refusal on its console, and a page left open on it would fill that
    // console. Only an open resets the wait. The jitter keeps many open pages
    // from reconnecting in lockstep. `reason` is "failed" for a connection
    // that never opened; `delay` and `due` (ms) are announced with the wait.
    scheduleRetry(reason) {
      const base = Math.min(BACKOFF_FIRST_MS * 2 ** this.attempt, BACKOFF_MAX_MS);
      const delay = Math.round(Math.min(base * (0.8 + Math.random() * 0.4), BACKOFF_MAX_MS));
      this.attempt += 1;
      const since = Date.now();
      const due = since + delay;
      const tick = () => {
        const seconds = Math.max(0, Math.ceil((due - Date.now()) / 1000));
        this.handlers.onState('waiting', { reason, since, seconds, delay, due });
      };
      tick();
      this.countdownTimer = setInterval(tick, 1000);
      this.retryTimer = setTimeout(() => this.connect(), delay);
    }

    cancelRetry() {
      clearTimeout(this.retryTimer);
      clearInterval(this.countdownTimer);
    }

    reconnectNow() {
      this.attempt = 0;
      if (!this.socket) this.connect();
    }
  }

  // ------------------------------------------------------------ board state

  // The relay on `port` among those status.sh lists: the one listening there,
  // or, as reading another user's sockets needs root, the only one running
  // when no ports could be read. Null when the board does not say.
  function relayOnPort(relay, port) {
    const instances = relay && Array.isArray(relay.instances) ? relay.instances : [];
    const listening = instances.find((r) => Array.isArray(r.ports) && r.ports.includes(port));
    if (listening) return { ...listening, certain: true };
    const portsUnknown = instances.every((r) => !Array.isArray(r.ports) || r.ports.length === 0);
    return instances.length === 1 && portsUnknown ? { ...instances[0], certain: false } : null;
  }

  function describeRelay(relay) {
    if (!relay || typeof relay.running !== 'boolean') return { text: 'Unknown', tone: '' };
    if (!relay.running) return { text: 'Not running', tone: 'bad' };
    const ports = Array.isArray(relay.ports) ? relay.ports : [];
    if (ports.length === 0) return { text: 'Running', tone: 'ok' };
    return { text: `Running · port ${ports.join(', ')}`, tone: 'ok' };
  }

  const FLOW_CONTROL = { none: 'no flow control', rtscts: 'RTS/CTS flow control', xonxoff: 'XON/XOFF flow control' };

  // The serial line as the relay set it up, e.g. "115200 8N1, no flow
  // control"; what the board does not say is left out.
  function describeLine(options) {
    const rate = [options.baud, options.frame].filter((v) => typeof v === 'number' || typeof v === 'string');
    const line = [rate.join(' ')];
    const flow = typeof options.flow === 'string' && Object.hasOwn(FLOW_CONTROL, options.flow);
    if (flow) line.push(FLOW_CONTROL[options.flow]);
    if (options.rs485 === true) line.push('RS-485');
    return line.filter(Boolean).join(', ');
  }

  // Where the relay ends a packet, which is where the page gets a message.
  function describePackets(options) {
    const pause = typeof options.gap_ms === 'number' ? `a ${options.gap_ms} ms pause` : '';
    if (options.lines === true) return `packets end at each line${pause ? ` or ${pause}` : ''}`;
    return pause ? `packets end at ${pause}` : '';
  }

  function describeRelayOptions(options) {
    if (!options) return 'Unknown';
    const parts = [
      describeLine(options),
      describePackets(options),
      options.binary === true ? 'binary' : '',
      options.writable === true ? 'accepts lines to send' : options.writable === false ? 'read-only' : 'writes unknown',
      typeof options.history_kib === 'number' ? `replays the last ${options.history_kib} KiB` : 'no history',
      options.foreign_hosts === true ? 'pages from any host' : 'localhost pages only',
    ];
    if (options.sign_in === true) parts.push('sign-in required');
    return parts.filter(Boolean).join(' · ');
  }

  function describeMemory(memory) {
    if (!memory || typeof memory.total_kb !== 'number') return { text: 'Unknown', fraction: null };
    const free = typeof memory.available_kb === 'number' ? memory.available_kb : memory.free_kb;
    if (typeof free !== 'number') return { text: `${formatBytes(memory.total_kb * 1024)} total`, fraction: null };
    const used = Math.max(0, memory.total_kb - free);
    const fraction = memory.total_kb > 0 ? used / memory.total_kb : 0;
    return {
      text: `${formatBytes(used * 1024)} / ${formatBytes(memory.total_kb * 1024)} (${Math.round(fraction * 100)}\u00a0%)`,
      fraction,
    };
  }

  function showStatus(state, port) {
    const relay = describeRelay(state.relay);
    const relayCell = $('status-relay');
    relayCell.textContent = relay.text;
    relayCell.dataset.tone = relay.tone;
    $('status-relay-options').textContent = describeRelayOptions(relayOnPort(state.relay, port));
    $('status-uptime').textContent = typeof state.uptime_s === 'number' ? formatDuration(state.uptime_s) : 'Unknown';
    $('status-load').textContent = Array.isArray(state.load) && state.load.every((v) => typeof v === 'number')
      ? state.load.map((v) => v.toFixed(2)).join(' / ')
      : 'Unknown';
    const memory = describeMemory(state.memory);
    $('status-memory').textContent = memory.text;
    $('status-memory-bar').style.width = memory.fraction === null ? '0' : `${(memory.fraction * 100).toFixed(1)}%`;
    $('status-time').textContent = typeof state.time === 'string' ? state.time.replace('T', ' ').replace('Z', '') : 'Unknown';
    if (typeof state.hostname === 'string') {
      $('board-name').textContent = `${state.hostname} · Serial device monitor`;
      document.title = `Board Panel · ${state.hostname}`;
    }
  }

  // A script's JSON answer; a refusal throws with its status in `httpStatus`.
  async function fetchScript(script) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), STATUS_TIMEOUT_MS);
    try {
      const response = await fetch(script, { cache: 'no-store', signal: abort.signal });
      if (!response.ok) throw Object.assign(new Error(`HTTP ${response.status}`), { httpStatus: response.status });
      return await response.json();
    } finally {
      clearTimeout(timer);
    }
  }

  // Who signed in: a name, null where the panel asks for no sign-in, and
  // undefined when the board does not say (an older board has no whoami.sh);
  // and the role, "watch" for a user who may only watch.
  async function fetchUser() {
    try {
      const answer = await fetchScript(WHOAMI_SCRIPT);
      const user = typeof answer.user === 'string' && answer.user !== '' ? answer.user : null;
      return { user, role: answer.role === 'watch' ? 'watch' : 'write' };
    } catch {
      return { user: undefined, role: undefined };
    }
  }

  function showUser(user) {
    const line = $('signed-in');
    line.hidden = typeof user !== 'string';
    line.textContent = line.hidden ? '' : `Signed in as ${user}`;
  }

  // Asks status.sh every few seconds, and at once when asked to (a relay that
  // has just come back may run with other options); hands each answer, or
  // null when there is none, to `onStatus` with the time it was asked for
  // and the HTTP status of a refusal (401: signed out, 429: turned away).
  class StatusPoller {
    constructor(onStatus) {
      this.onStatus = onStatus;
      this.timer = 0;
      this.running = false;
      this.again = false;
    }

    async refresh() {
      clearTimeout(this.timer);
      if (this.running) {
        this.again = true;
        return;
      }
      this.running = true;
      const updated = $('status-updated');
      const asked = Date.now();
      try {
        this.onStatus(await fetchScript(STATUS_SCRIPT), asked, 0);
        updated.textContent = `Updated ${clockTime(new Date(), false)}`;
        updated.classList.remove('error');
      } catch (error) {
        const reason = error.name === 'AbortError' ? 'no answer' : error.message;
        updated.textContent = `Status unavailable (${reason}), retrying`;
        updated.classList.add('error');
        this.onStatus(null, asked, error.httpStatus || 0);
      }
      this.running = false;
      if (this.again) {
        this.again = false;
        this.refresh();
      } else {
        this.timer = setTimeout(() => this.refresh(), STATUS_INTERVAL_MS);
      }
    }
  }

  // ------------------------------------------------- why the relay is away

  // A connection that never opened, explained from the board's state: a relay
  // that listens on the port turned the page away (its host rule, when the
  // page was not opened as localhost; its sign-in; the page's origin), or no
  // relay answers there. The browser never shows the relay's answer, so the
  // reason is inferred. `status` is undefined before the first answer and null
  // when status.sh is unavailable; `refusal` is the HTTP status with which
  // the panel refused status.sh (401 when the sign-in no longer holds, 429
  // when the address is turned away), and `user` who signed in (see
  // fetchUser).
  function diagnoseFailure(status, port, refusal, user) {
    const hostRuleApplies = location.hostname !== 'localhost';
    if (refusal === 401 || refusal === 429) {
      return { kind: 'refused', reason: refusal === 401 ? 'signed-out' : 'turned-away' };
    }
    if (!status || !status.relay || typeof status.relay.running !== 'boolean') {
      return { kind: 'unknown', hostRuleApplies };
    }
    const own = relayOnPort(status.relay, port);
    const localOnly = own && own.foreign_hosts === false;
    if (own && (own.certain || (localOnly && hostRuleApplies))) {
      if (localOnly && hostRuleApplies) return { kind: 'refused', reason: 'host', hostRule: true };
      if (own.sign_in === true) return { kind: 'refused', reason: user === null ? 'no-session' : 'sign-in' };
      return { kind: 'refused', reason: 'origin' };
    }
    const otherPorts = (status.relay.ports || []).filter((p) => p !== port);
    return { kind: 'unreachable', running: status.relay.running, otherPorts };
  }

  const FAILURE_LABELS = { refused: 'Refused by the relay', unreachable: 'Relay unreachable', unknown: 'Cannot connect' };

  function localhostAdvice() {
    return `Open ${pageAddress({ hostname: 'localhost' })} on the board itself, or start the relay with ` +
      '-h foreign (scripts/demo.sh --foreign) to let pages from other addresses in.';
  }

  const WAIT_A_MINUTE = 'After five failed sign-ins from one address within a minute, the board turns that ' +
    'address away for a minute: wait a minute, the page tries again by itself.';

  const REFUSAL_HINTS = {
    'signed-out': () => 'The board no longer takes this page\'s sign-in: you were signed out or your session ' +
      'ended (the password was changed or the user removed). Reload the page to sign in again.',
    'turned-away': () => `The board refuses this address for now. ${WAIT_A_MINUTE}`,
    'no-session': () => 'The relay asks for a sign-in, and this page carries none: the panel server hands out ' +
      'no session without --auth. Start paneld with --auth on the relay\'s password file, then reload the page.',
    'sign-in': () => 'The relay did not take this page\'s sign-in. If your session ended (the password was ' +
      'changed, or 12 hours passed), reload the page to sign in again. If sign-ins failed too often from ' +
      `your address: ${WAIT_A_MINUTE}`,
    origin: () => `A page opened from another address than the board's is refused: open it from the board's ` +
      `own address, or start the relay with --origin ${location.origin} to let pages of this address in. ` +
      'Otherwise its console says why.',
  };

  function failureHint(diagnosis, port) {
    const where = `port ${port} of ${location.hostname || 'localhost'}`;
    if (diagnosis.kind === 'refused' && diagnosis.hostRule) {
      return `The relay refused this page: it accepts only pages opened as ${location.protocol}//localhost/, ` +
        `and this one was opened as ${location.host}. ${localhostAdvice()}`;
    }
    if (diagnosis.kind === 'refused') {
      return `The relay on ${where} refused the connection. ${REFUSAL_HINTS[diagnosis.reason]()}`;
    }
    if (diagnosis.kind === 'unreachable') {
      const start = diagnosis.running ? 'No relay listens on' : 'No relay runs, so nothing answers on';
      const elsewhere = diagnosis.otherPorts.length > 0
        ? ` A relay listens on port ${diagnosis.otherPorts[0]}: open ${pageAddress({ port: diagnosis.otherPorts[0] })}.`
        : ' Start it (scripts/demo.sh, or ttyrelay -s PORT …); if it listens on another port, add ?port=N to this ' +
          'page\'s address.';
      return `${start} ${where}.${elsewhere}`;
    }
    const hostRule = diagnosis.hostRuleApplies ? ` If it accepts local pages only: ${localhostAdvice()}` : '';
    return `The relay on ${where} does not answer, and the board's state is unavailable to tell why.${hostRule}`;
  }

  // ------------------------------------------------------------------ wiring

  // When the page tries again: the countdown, and the clock time for a wait
  // long enough to look away from.
  function retryText(info) {
    return `retrying in ${info.seconds} s (at ${clockTime(new Date(info.due), false)})`;
  }

  function showConnection(view, relay) {
    const { state, info } = view.connection;
    const box = $('connection');
    const label = $('connection-label');
    const detail = $('connection-detail');
    const hint = $('connection-hint');
    // Only a state asked for after the failure explains it: a relay that has
    // just stopped is still listed for a moment.
    const failed = state === 'waiting' && info.reason === 'failed';
    const explained = failed && view.statusAsked >= info.since;
    const diagnosis = explained ? diagnoseFailure(view.status, view.port, view.refusal, view.user) : null;
    box.dataset.state = state;
    box.dataset.cause = diagnosis ? diagnosis.kind : '';
    box.dataset.reason = diagnosis && diagnosis.reason ? diagnosis.reason : '';
    box.dataset.retryMs = state === 'waiting' ? String(info.delay) : '';
    $('reconnect-now').hidden = state !== 'waiting';
    if (state === 'connecting') {
      label.textContent = relay.everConnected ? 'Reconnecting…' : 'Connecting…';
      detail.textContent = info.url;
    } else if (state === 'open') {
      label.textContent = 'Connected';
      detail.textContent = info.url;
    } else if (diagnosis) {
      label.textContent = FAILURE_LABELS[diagnosis.kind];
      detail.textContent = retryText(info);
    } else if (failed) {
      label.textContent = 'Cannot connect';
      detail.textContent = `asking the board why · ${retryText(info)}`;
    } else if (state === 'waiting') {
      label.textContent = 'Disconnected';
      detail.textContent = `${info.reason} · ${retryText(info)}`;
    } else {
      label.textContent = 'Cannot connect';
      detail.textContent = info.reason;
    }
    hint.hidden = !diagnosis;
    if (diagnosis) hint.textContent = failureHint(diagnosis, view.port);
  }

  // What the console protocol's events name, in the page's words.
  const PORT_EVENTS = {
    open: 'The relay opened the serial port',
    closed: 'The relay closed the serial port',
    gone: 'The serial device is gone (failed or unplugged); the relay waits for it to come back',
    back: 'The serial device is back',
  };
  const READ_ONLY = 'This relay does not accept writes: start it with -w to send to the device ' +
    '(scripts/demo.sh --write).';
  // The relay's reason for a user who may only watch. Its hello says only
  // that this page may not write; whoami.sh tells the page its role.
  const WATCH_ONLY = 'You may only watch: your line of the password file says watch.';
  const ANSWERED = {
    break: () => `BREAK sent (${BREAK_MS} ms)`,
    pulse: (asked) => `${asked.line.toUpperCase()} pulsed (${PULSE_MS} ms)`,
    lines: () => 'Modem lines set',
    take: () => 'You hold the keyboard',
    release: () => 'Keyboard released',
  };
  // Refusals that say nothing of the next try: the keyboard may be free by
  // then, so they leave no button off.
  const RETRIED = new Set(['take', 'release', 'write']);

  // The keyboard's holder of a writer event (or of a refused write): a user
  // (null when not signed in) and an address; null when nobody holds it.
  function holderOf(holder) {
    if (!holder || typeof holder !== 'object') return null;
    return { user: typeof holder.user === 'string' ? holder.user : null, address: String(holder.address ?? '') };
  }

  function holderName(holder) {
    if (!holder) return 'nobody';
    return holder.user === null ? holder.address : `${holder.user} (${holder.address})`;
  }

  // A request's outcome as the line note says it, from the relay's answer
  // event. A refused write names the holder. A refused BREAK or pulse stays
  // refused until the next connection.
  function takeAnswer(state, event) {
    const what = String(event.do);
    if (event.ok === true) {
      const done = ANSWERED[what];
      return done ? done(state.asked[what] || { line: '' }) : `${what}: done`;
    }
    if (Object.hasOwn(event, 'holder')) state.holder = holderOf(event.holder);
    const refusal = `The relay refused: ${typeof event.why === 'string' ? event.why : 'refused'}`;
    if (!RETRIED.has(what)) state.refused[what] = refusal;
    return refusal;
  }

  // What an event of the console protocol (but the history's bracket) tells
  // the connection's console `state`, and what the page says of it: a line
  // for the console view (`shown`) and the line note (`note`), each when
  // there is one; null for an event the page does not know (a later
  // version's).
  function readConsoleEvent(state, event) {
    switch (event.event) {
      case 'hello':
        state.write = event.write === true;
        state.writers = event.writers === 'one' ? 'one' : 'all';
        return {};
      case 'writer':
        state.holder = holderOf(event.holder);
        state.you = event.you === true;
        return { shown: `Keyboard: ${state.you ? 'you' : holderName(state.holder)}` };
      case 'port':
        state.port = String(event.state);
        return { shown: PORT_EVENTS[event.state] || `Serial port: ${event.state}` };
      case 'answer':
        return { note: takeAnswer(state, event) };
      case 'error':
        return { note: `The relay did not take the request: ${event.why}` };
      default:
        return null;
    }
  }

  // Whether this page may send to the device, and why not: the relay's hello
  // says whether it takes this client's writes (not without -w, nor from a
  // user who may only watch), and under --writers one only the keyboard's
  // holder types. An older relay is described by the board's state.
  // `writable` is null when nobody says; `why` is empty when keys may go.
  function writeAccess(view) {
    const state = view.console;
    const told = view.connection.state === 'open' && typeof state.write === 'boolean';
    const options = view.status ? relayOnPort(view.status.relay, view.port) : null;
    const writable = told ? state.write : options ? options.writable : null;
    if (writable === false) return { writable, why: told && view.role === 'watch' ? WATCH_ONLY : READ_ONLY };
    if (told && state.writers === 'one' && !state.you) {
      const holder = state.holder ? holderName(state.holder) : 'Nobody';
      return { writable, why: `${holder} holds the keyboard — Take it to type.` };
    }
    return { writable, why: '' };
  }

  // What may be sent: the line to send (the line view's), the keys of the
  // terminal, and the buttons for BREAK and the modem lines, each offered
  // when the relay takes writes, with a plain statement when it does not. A
  // relay that speaks the console protocol says itself whether it takes
  // writes; an older one is described by the board's state.
  function showComposer(view, relay, terminal) {
    const form = $('composer');
    const note = $('composer-note');
    const connected = view.connection.state === 'open';
    const access = writeAccess(view);
    const { writable } = access;
    let shown = false;
    let text = '';
    if (view.status === undefined && writable === null) {
      text = 'Checking whether the relay accepts lines to send…';
    } else if (writable === false) {
      text = access.why;
    } else if (writable === true) {
      shown = true;
      text = connected ? access.why : 'Lines can be sent again once the relay is connected.';
    } else if (connected) {
      shown = true;
      text = 'The board does not say whether this relay accepts lines; one started without -w only prints them ' +
        'on its console.';
    } else {
      text = 'Lines can be sent to the device through a connected relay started with -w.';
    }
    const typing = shown && connected && access.why === '';
    if (view.terminal && typing && text === '') {
      text = 'Keys typed into the terminal go to the device as typed (Enter as CR); a paste goes as one piece.';
    }
    form.hidden = !shown || view.terminal;
    for (const control of form.querySelectorAll('input, button')) control.disabled = !typing;
    note.hidden = text === '';
    note.textContent = text;
    note.dataset.readonly = String(writable === false);
    terminal.takeInput(typing ? (data) => relay.sendToDevice(data) : null);
    showLineControls(view, access);
    showKeyboard(view);
  }

  // BREAK and the modem lines, which only the console protocol carries: none
  // for a page that may not write, off with the reason while another page
  // holds the keyboard, and a button the relay refused stays off with the
  // relay's reason until the next connection.
  function showLineControls(view, access) {
    const bar = $('line-controls');
    bar.hidden = !(view.connection.state === 'open' && view.console.protocol);
    for (const button of bar.querySelectorAll('button')) {
      button.dataset.title ??= button.title;
      const refusal = access.why || view.console.refused[button.dataset.do];
      button.hidden = access.writable === false;
      button.disabled = Boolean(refusal);
      button.title = refusal || button.dataset.title;
    }
    $('port-state').textContent = view.console.port ? `serial port: ${view.console.port}` : '';
  }

  // Under --writers one: who holds the keyboard, and Take or Release for a
  // page that may write. `data-holder` is "you", "other" or "nobody".
  function showKeyboard(view) {
    const state = view.console;
    const take = $('keyboard-take');
    $('keyboard').hidden = !(view.connection.state === 'open' && state.writers === 'one');
    $('keyboard').dataset.holder = state.you ? 'you' : state.holder ? 'other' : 'nobody';
    $('keyboard-holder').textContent = `Keyboard: ${state.you ? 'you' : holderName(state.holder)}`;
    take.hidden = state.write !== true;
    take.textContent = state.you ? 'Release' : 'Take';
    take.setAttribute('aria-pressed', String(state.you));
    take.title = state.you
      ? 'Let go of the keyboard, so that another page may take it'
      : 'Hold the keyboard: the relay takes keys from one page at a time';
  }

  function wireKeyboard(relay, view) {
    $('keyboard-take').addEventListener('click', () => {
      const letGo = view.console.you;
      if (relay.request({ do: letGo ? 'release' : 'take' })) {
        $('line-note').textContent = letGo ? 'Releasing the keyboard…' : 'Taking the keyboard…';
      }
    });
  }

  function loadEnding() {
    try {
      const saved = localStorage.getItem(ENDING_KEY);
      return Object.hasOwn(LINE_ENDINGS, saved) ? saved : DEFAULT_ENDING;
    } catch {
      return DEFAULT_ENDING;   // storage may be off; the choice then lasts for this page only
    }
  }

  function saveEnding(ending) {
    try {
      localStorage.setItem(ENDING_KEY, ending);
    } catch {
      // kept for this page only
    }
  }

  // Enter sends the line with the chosen ending; the arrow keys recall earlier lines.
  function wireComposer(relay, consoleView) {
    const input = $('send-line');
    const ending = $('line-ending');
    const sent = [];
    let recalled = 0;
    input.maxLength = SEND_MAX_CHARS;
    ending.value = loadEnding();
    ending.addEventListener('change', () => saveEnding(ending.value));
    $('composer').addEventListener('submit', (event) => {
      event.preventDefault();
      const line = input.value;
      const end = LINE_ENDINGS[ending.value] || LINE_ENDINGS[DEFAULT_ENDING];
      if (line + end.text === '' || !relay.sendToDevice(line + end.text)) return;
      consoleView.addSent(line, end.label, new Date());
      if (line !== '' && sent[sent.length - 1] !== line) sent.push(line);
      if (sent.length > SENT_HISTORY_MAX) sent.shift();
      recalled = sent.length;
      input.value = '';
    });
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
      event.preventDefault();
      recalled = Math.max(0, Math.min(sent.length, recalled + (event.key === 'ArrowUp' ? -1 : 1)));
      input.value = sent[recalled] ?? '';
    });
  }

  function wireLineControls(relay, view) {
    for (const button of $('line-controls').querySelectorAll('button')) {
      button.addEventListener('click', () => {
        const request = button.dataset.do === 'break'
          ? { do: 'break', ms: BREAK_MS }
          : { do: 'pulse', line: button.dataset.line, ms: PULSE_MS };
        if (!relay.request(request)) return;
        view.console.asked[request.do] = request;
        $('line-note').textContent = `${button.textContent}…`;
      });
    }
  }

  function loadView() {
    try {
      return localStorage.getItem(VIEW_KEY) === 'terminal' ? 'terminal' : 'lines';
    } catch {
      return 'lines';
    }
  }

  // Lines or Terminal, remembered per browser. Both are fed all along, so
  // that either shows the whole stream when chosen.
  function wireViewSwitch(view, terminal, refresh) {
    const linesButton = $('view-lines');
    const terminalButton = $('view-terminal');
    const choose = (name) => {
      view.terminal = name === 'terminal' && terminal.available;
      linesButton.setAttribute('aria-pressed', String(!view.terminal));
      terminalButton.setAttribute('aria-pressed', String(view.terminal));
      $('console').hidden = view.terminal;
      $('terminal').hidden = !view.terminal;
      document.querySelector('.console-card').dataset.view = view.terminal ? 'terminal' : 'lines';
      if (view.terminal) terminal.show();
      refresh();
    };
    const pick = (name) => {
      choose(name);
      try {
        localStorage.setItem(VIEW_KEY, name);
      } catch {
        // kept for this page only
      }
    };
    if (!terminal.available) {
      terminalButton.disabled = true;
      terminalButton.title = 'The terminal (xterm.js) is missing from this board\'s vendor/ folder: ' +
        'run scripts/vendor.sh in the source tree, or install the board\'s package.';
    }
    linesButton.addEventListener('click', () => pick('lines'));
    terminalButton.addEventListener('click', () => pick('terminal'));
    choose(loadView());
  }

  function start() {
    const consoleView = new ConsoleView($('console'), $('console-stats'), $('follow'), $('hex-view'));
    const terminal = new TerminalView($('terminal'));
    const readings = new Readings(SERIES_MAX, SAMPLES_MAX);
    const readingsView = new ReadingsView(readings);
    const lines = new LineAssembler(LINE_MAX_CHARS);
    // Binary messages are raw bytes cut wherever the packet ended, so a
    // character may straddle two of them: one decoder per connection joins it.
    let decoder = new TextDecoder();
    const port = relayPort();
    const url = socketUrl(port);
    // What the page knows: the connection, the board's last state, and what
    // a relay speaking the console protocol said on this connection.
    const view = {
      port, connection: { state: 'connecting', info: { url } }, status: undefined, statusAsked: 0, refusal: 0,
      user: undefined, role: undefined, terminal: false, console: newConsoleState(false),
    };
    let lastState = '';
    // Device bytes between the relay's history and live events.
    let replay = { active: false, bytes: 0 };

    function newConsoleState(protocol) {
      return {
        protocol, write: undefined, writers: 'all', holder: null, you: false, port: '', refused: {}, asked: {},
      };
    }
    const refresh = () => showComposer(view, relay, terminal);

    // A message of the device: to both views, and its lines to the readings.
    // Under the console protocol every message is binary, and the line
    // view's hex dump is what the relay's --binary asks for.
    function onDeviceData(data, now) {
      const bytes = typeof data === 'string' ? encoder.encode(data) : new Uint8Array(data);
      let message;
      if (typeof data === 'string') {
        message = { binary: false, text: data, bytes };
      } else {
        const own = view.status ? relayOnPort(view.status.relay, port) : null;
        const binary = view.console.protocol ? Boolean(own && own.binary === true) : true;
        message = { binary, text: decoder.decode(bytes, { stream: true }), bytes };
      }
      terminal.write(bytes);
      if (replay.active) replay.bytes += bytes.length;
      const complete = lines.push(message.text);
      consoleView.addMessage(message, now);
      let changed = false;
      for (const line of complete) changed = readings.addLine(line, now) || changed;
      if (changed) readingsView.schedule();
    }

    // An event of the console protocol; events of later versions are ignored.
    function onConsoleEvent(text, now) {
      let event;
      try {
        event = JSON.parse(text);
      } catch {
        return;
      }
      if (!event || typeof event !== 'object') return;
      if (event.event === 'history') {
        replay = { active: true, bytes: 0 };
        consoleView.beginHistory();
        terminal.beginHistory();
      } else if (event.event === 'live') {
        consoleView.endHistory(now);
        terminal.endHistory(replay.bytes > 0);
        replay = { active: false, bytes: 0 };
      } else {
        const outcome = readConsoleEvent(view.console, event);
        if (!outcome) return;
        if (outcome.shown) consoleView.addEvent(outcome.shown, now);
        if (outcome.note) $('line-note').textContent = outcome.note;
      }
      refresh();
    }

    const status = new StatusPoller((state, asked, refusal) => {
      view.status = state;
      view.statusAsked = asked;
      view.refusal = refusal;
      if (state) showStatus(state, port);
      showConnection(view, relay);
      refresh();
    });
    const relay = new RelayConnection(url, {
      onMessage(data) {
        const now = new Date();
        if (relay.console && typeof data === 'string') onConsoleEvent(data, now);
        else onDeviceData(data, now);
      },
      onState(state, info) {
        view.connection = { state, info };
        const now = new Date();
        if (state === 'open') {
          view.console = newConsoleState(info.console);
          replay = { active: false, bytes: 0 };
          decoder = new TextDecoder();
          $('line-note').textContent = '';
        }
        $('connection').dataset.console = view.console.protocol && state === 'open' ? CONSOLE_PROTOCOL : '';
        showConnection(view, relay);
        refresh();
        // The relay that answers may have just started with other options,
        // and one that does not is explained by the board's state.
        if (state === 'open' || (state === 'waiting' && lastState !== 'waiting')) status.refresh();
        if (state === 'open') consoleView.addEvent(`Connected to ${info.url}`, now);
        if (state === 'waiting' && lastState === 'open') consoleView.addEvent(`Disconnected: ${info.reason}`, new Date());
        lastState = state;
      },
    });

    wireComposer(relay, consoleView);
    wireLineControls(relay, view);
    wireKeyboard(relay, view);
    wireViewSwitch(view, terminal, refresh);
    $('reconnect-now').addEventListener('click', () => relay.reconnectNow());
    $('clear-console').addEventListener('click', () => {
      consoleView.clear();
      terminal.clear();
    });
    $('relay-address').textContent = `Relay ${url} · another relay port: add ?port=N to this page's address`;
    relay.connect();
    readingsView.schedule();
    status.refresh();
    fetchUser().then(({ user, role }) => {
      view.user = user;
      view.role = role;
      showUser(user);
      refresh();
    });
  }

  start();
})();
