// Fleet page: every board of a site on one page, through the site's MQTT
// broker. Each board's relay publishes its serial stream to PREFIX/rx and
// whether it is there to PREFIX/status (retained: online or offline); this
// page subscribes to both over the broker's WebSocket listener with MQTT.js
// (the npm package mqtt's browser build, in vendor/mqtt/) and shows one tile
// per prefix: its status, its latest lines and a chart of the numbers in them.
// Everything received is shown as text, never as markup.
//
// Address options: ?broker=ws://host:port/ (default: the WebSocket listener
// on port 9001 of the host that served this page), ?topic=site/+ (the
// prefixes to watch, an MQTT filter without '#'; default board/+).
'use strict';

(() => {
  const BROKER_DEFAULT_PORT = 9001;      // the broker's WebSocket listener, as the README sets it up
  const TOPIC_DEFAULT = 'board/+';       // the relays' default prefix is board/HOSTNAME
  const RECONNECT_PERIOD_MS = 2000;      // a broker restart takes about a second; a lost one is asked every 2 s
  const CONNECT_TIMEOUT_MS = 5000;       // a listener that takes longer to answer counts as away
  // Bounded memory, whatever the broker sends:
  const BOARDS_MAX = 200;                // a site's worth of tiles; a filter that matches more is too wide for one page
  const LINES_MAX = 50;                  // a tile is a glance; the board's own panel keeps the full console
  const POINTS_MAX = 120;                // two minutes at one reading a second, about one point per 3 px of a tile's chart
  const SERIES_MAX = 6;                  // the values of one board with a chip each: one row of a tile
  const LINE_MAX_CHARS = 1024;           // the relay's largest packet: a line that never ends is still shown
  const PAYLOAD_MAX_BYTES = 16384;       // what is read of one message; a relay's packet is at most 1024 bytes
  const STATUS_MAX_CHARS = 40;           // an unexpected status payload is shown this far

  const $ = (id) => document.getElementById(id);
  const byName = new Intl.Collator(undefined, { numeric: true }).compare;   // sim-2 before sim-10
  const {
    clockTime, plural, socketUrl, LineAssembler, Readings, cssColor, seriesColor, prepareCanvas,
  } = BoardStream;

  // ---------------------------------------------------------------- helpers

  // An element with a class and, optionally, its text: the only way this
  // page puts text into the document.
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ------------------------------------------------------ address options

  // The broker and the topic filter this page watches, and what it could
  // not take from its address.
  function readOptions() {
    const query = new URLSearchParams(location.search);
    const problems = [];
    let broker = socketUrl(BROKER_DEFAULT_PORT);
    const askedBroker = query.get('broker');
    if (askedBroker !== null) {
      let url = null;
      try {
        url = new URL(askedBroker);
      } catch {
        // not an address at all
      }
      if (url && (url.protocol === 'ws:' || url.protocol === 'wss:') && url.hostname) broker = url.href;
      else problems.push(`?broker=${askedBroker} is not a ws:// or wss:// address; using ${broker}`);
    }
    let filter = TOPIC_DEFAULT;
    const askedTopic = query.get('topic');
    if (askedTopic !== null) {
      if (validPrefixFilter(askedTopic)) filter = askedTopic;
      else problems.push(`?topic=${askedTopic} is not a topic prefix such as board/+ (levels of text or +, no #); ` +
        `watching ${filter}`);
    }
    return { broker, filter, problems };
  }

  // A filter to which /rx and /status can be added: levels that are text or
  // a whole '+', no '#', no empty level.
  function validPrefixFilter(filter) {
    if (filter === '' || filter.length > 200 || filter.includes('#') || filter.includes('\u0000')) return false;
    return filter.split('/').every((level) => level !== '' && (level === '+' || !level.includes('+')));
  }

  // ---------------------------------------------------------------- a board

  const STATUS_WORDS = new Set(['online', 'offline']);

  class Board {
    constructor(name) {
      this.name = name;
      this.status = 'unknown';        // online, offline, other or unknown
      this.statusText = 'no status';
      this.statusSince = null;        // when a live status message came; null for a retained one
      this.lines = [];                // { seq, time (null: retained), text }, oldest first
      this.seq = 0;                   // lines completed so far
      this.partial = null;            // { time, text } of a line whose end has not come
      this.assembler = new LineAssembler(LINE_MAX_CHARS);
      this.decoder = new TextDecoder();   // joins a character split between two packets
      this.readings = new Readings(SERIES_MAX, POINTS_MAX);
      this.selected = null;
      this.lastMessage = null;
      this.messages = 0;
    }

    setStatus(payload, retained, time) {
      const text = new TextDecoder().decode(payload.subarray(0, STATUS_MAX_CHARS * 4)).trim();
      const word = text.toLowerCase();
      if (text === '') {
        // A retained status cleared at the broker: nothing is known.
        [this.status, this.statusText] = ['unknown', 'no status'];
      } else if (STATUS_WORDS.has(word)) {
        [this.status, this.statusText] = [word, word];
      } else {
        [this.status, this.statusText] = ['other', text.slice(0, STATUS_MAX_CHARS)];
      }
      this.statusSince = retained ? null : time;
    }

    // One message of the stream; returns whether a number was added.
    addData(payload, retained, time) {
      this.messages += 1;
      this.lastMessage = time;
      const text = this.decoder.decode(payload.subarray(0, PAYLOAD_MAX_BYTES), { stream: true });
      const stamp = retained ? null : time;
      let charted = false;
      for (const line of this.assembler.push(text)) {
        this.seq += 1;
        this.lines.push({ seq: this.seq, time: this.partial ? this.partial.time : stamp, text: line });
        this.partial = null;
        charted = this.readings.addLine(line, time) || charted;
      }
      // The chart shows the board's first value until the user picks another.
      const first = this.readings.series.keys().next();
      if (this.selected === null && !first.done) this.selected = first.value;
      if (this.lines.length > LINES_MAX) this.lines.splice(0, this.lines.length - LINES_MAX);
      const rest = this.assembler.partial.replace(/\r/g, '');
      this.partial = rest ? { time: this.partial ? this.partial.time : stamp, text: rest } : null;
      return charted;
    }
  }

  // ------------------------------------------------------------------ chart

  // The selected series of a board over its kept points: its lowest and
  // highest value at the left, the times of the first and last point below.
  function drawBoardChart(canvas, series) {
    const area = prepareCanvas(canvas);
    if (!area) return;
    const { ctx, width, height } = area;
    const muted = cssColor('--muted');
    ctx.font = '11px system-ui, sans-serif';
    if (!series || series.samples.length === 0) {
      ctx.fillStyle = muted;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('No numbers in the stream yet', width / 2, height / 2);
      return;
    }
    const values = series.samples.map((p) => p.value);
    let [min, max] = [Math.min(...values), Math.max(...values)];
    // A flat series gets one label, on its line in the middle.
    const labels = min === max ? [min] : [max, min];
    if (min === max) [min, max] = [min - (Math.abs(min) * 0.01 || 1), max + (Math.abs(max) * 0.01 || 1)];
    const texts = labels.map((v) => v.toFixed(series.decimals));
    const labelWidth = Math.max(...texts.map((t) => ctx.measureText(t).width)) + 10;
    const box = { x: labelWidth, y: 8, width: width - labelWidth - 6, height: height - 26 };
    const y = (v) => box.y + box.height - ((v - min) / (max - min)) * box.height;

    ctx.strokeStyle = cssColor('--grid');
    ctx.fillStyle = muted;
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    labels.forEach((value, i) => {
      const ly = Math.round(y(value)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(box.x, ly);
      ctx.lineTo(box.x + box.width, ly);
      ctx.stroke();
      ctx.fillText(texts[i], box.x - 6, ly);
    });

    // The kept points span the width, the newest at the right edge; once
    // POINTS_MAX are kept, the chart scrolls.
    const step = series.samples.length > 1 ? box.width / (series.samples.length - 1) : 0;
    const x = (i) => box.x + box.width - (series.samples.length - 1 - i) * step;
    const color = seriesColor(series);
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.8;
    ctx.lineJoin = 'round';
    ctx.beginPath();
    series.samples.forEach((p, i) => (i === 0 ? ctx.moveTo(x(i), y(p.value)) : ctx.lineTo(x(i), y(p.value))));
    ctx.stroke();
    ctx.lineTo(x(series.samples.length - 1), box.y + box.height);
    ctx.lineTo(x(0), box.y + box.height);
    ctx.closePath();
    ctx.globalAlpha = 0.12;
    ctx.fillStyle = color;
    ctx.fill();
    ctx.globalAlpha = 1;
    const last = series.samples[series.samples.length - 1];
    ctx.beginPath();
    ctx.arc(x(series.samples.length - 1), y(last.value), 3, 0, Math.PI * 2);
    ctx.fill();

    ctx.fillStyle = muted;
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'right';
    ctx.fillText(clockTime(last.time, false), box.x + box.width, height - 4);
    const firstLabel = clockTime(series.samples[0].time, false);
    if (x(0) + ctx.measureText(firstLabel).width * 2 + 12 < box.x + box.width) {
      ctx.textAlign = 'left';
      ctx.fillText(firstLabel, x(0), height - 4);
    }
  }

  // ------------------------------------------------------------ a board's tile

  class BoardTile {
    constructor(board, onSelect) {
      this.board = board;
      this.shownSeq = 0;
      this.chips = new Map();
      this.item = element('div');
      this.item.setAttribute('role', 'listitem');
      const card = element('article', 'card board');
      card.dataset.board = board.name;
      this.card = card;

      const head = element('div', 'board-head');
      this.nameElement = element('h2', 'board-name', board.name);
      this.statusElement = element('span', 'board-status');
      this.statusElement.append(element('span', 'dot'), element('span', 'board-status-text'));
      head.append(this.nameElement, this.statusElement);
      this.meta = element('p', 'board-meta muted', 'No lines yet');

      this.chipRow = element('div', 'series-chips');
      this.chipRow.setAttribute('role', 'group');
      this.chipRow.setAttribute('aria-label', `Values of ${board.name}`);
      this.canvas = element('canvas', 'board-chart');
      this.canvas.setAttribute('role', 'img');
      this.canvas.setAttribute('aria-label', `Chart of ${board.name}: no numbers yet`);
      this.canvas.dataset.pointsMax = String(POINTS_MAX);

      this.linesElement = element('div', 'console lines');
      this.linesElement.setAttribute('role', 'log');
      this.linesElement.setAttribute('aria-label', `Latest lines of ${board.name}`);
      this.linesElement.tabIndex = 0;
      this.linesElement.dataset.max = String(LINES_MAX);
      this.openRow = null;

      card.append(head, this.meta, this.chipRow, this.canvas, this.linesElement);
      this.item.append(card);
      this.onSelect = onSelect;
    }

    render(stale) {
      const board = this.board;
      this.card.dataset.status = board.status;
      this.card.dataset.stale = String(stale);
      this.statusElement.dataset.status = board.status;
      let statusText = board.statusText;
      if (board.statusSince) statusText += ` since ${clockTime(board.statusSince, false)}`;
      if (stale) statusText += ' (last known)';
      this.statusElement.lastChild.textContent = statusText;
      this.statusElement.title = stale
        ? 'As last known: the page has lost the broker'
        : board.statusSince ? 'As the board said' : 'As the broker keeps it (retained)';
      if (board.lastMessage) {
        this.meta.textContent = `last message ${clockTime(board.lastMessage, false)} · ` +
          `${plural(board.messages, 'message')}`;
      }
      this.renderLines();
      this.renderSeries();
    }

    // Adds the lines completed since the last render and keeps LINES_MAX.
    renderLines() {
      const box = this.linesElement;
      const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 16;
      if (this.openRow) {
        this.openRow.remove();
        this.openRow = null;
      }
      for (const line of this.board.lines) {
        if (line.seq <= this.shownSeq) continue;
        box.append(this.row(line.time, line.text));
        this.shownSeq = line.seq;
      }
      while (box.childElementCount > LINES_MAX) box.firstElementChild.remove();
      if (this.board.partial) {
        this.openRow = this.row(this.board.partial.time, this.board.partial.text);
        this.openRow.classList.add('open');
        box.append(this.openRow);
      }
      if (atBottom) box.scrollTop = box.scrollHeight;
    }

    row(time, text) {
      const row = element('div', time ? 'row data' : 'row data replayed');
      const stamp = element('time', '', time ? clockTime(time, true) : 'earlier');
      if (time) stamp.dateTime = time.toISOString();
      else stamp.title = 'Kept by the broker (retained) from before this page subscribed';
      row.append(stamp, element('span', 'text', text === '' ? '\u00a0' : text));
      return row;
    }

    renderSeries() {
      const board = this.board;
      for (const series of board.readings.series.values()) {
        let chip = this.chips.get(series.name);
        if (!chip) {
          chip = element('button', 'series');
          chip.type = 'button';
          chip.dataset.series = series.name;
          chip.append(element('span', 'series-name', series.name), element('span', 'series-value'),
            element('span', 'series-unit'));
          chip.addEventListener('click', () => this.onSelect(board, series.name));
          this.chips.set(series.name, chip);
          this.chipRow.append(chip);
        }
        const last = series.samples[series.samples.length - 1];
        chip.querySelector('.series-value').textContent = last ? last.value.toFixed(series.decimals) : '—';
        chip.querySelector('.series-unit').textContent = series.unit;
        chip.style.setProperty('--series-color', seriesColor(series));
        chip.setAttribute('aria-pressed', String(series.name === board.selected));
      }
      const selected = board.readings.series.get(board.selected);
      drawBoardChart(this.canvas, selected);
      if (selected && selected.samples.length > 0) {
        const last = selected.samples[selected.samples.length - 1];
        this.canvas.setAttribute('aria-label', `Chart of ${selected.name} on ${board.name}, last ` +
          `${plural(selected.samples.length, 'value')}; latest ${last.value.toFixed(selected.decimals)}${selected.unit}`);
      }
    }
  }

  // ------------------------------------------------------------------ the fleet

  class FleetView {
    constructor(filter) {
      this.filter = filter;
      this.boards = new Map();   // name -> { board, tile }
      this.dirty = new Set();
      this.pending = false;
      this.stale = false;
      this.ignored = 0;          // boards beyond BOARDS_MAX
      this.list = $('boards');
      this.empty = $('fleet-empty');
      this.showSummary();
      new ResizeObserver(() => this.scheduleAll()).observe(this.list);
      window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => this.scheduleAll());
    }

    // The board a topic belongs to: the topic without its last level, which
    // is rx or status. Null for a board that does not fit any more.
    boardOf(name) {
      const known = this.boards.get(name);
      if (known) return known.board;
      if (this.boards.size >= BOARDS_MAX) {
        this.ignored += 1;
        this.showSummary();
        return null;
      }
      const board = new Board(name);
      const tile = new BoardTile(board, (b, series) => {
        b.selected = series;
        this.schedule(b);
      });
      this.boards.set(name, { board, tile });
      // In name order, wherever it arrives.
      const next = [...this.boards.keys()].filter((n) => byName(n, name) > 0).sort(byName)[0];
      this.list.insertBefore(tile.item, next ? this.boards.get(next).tile.item : null);
      return board;
    }

    message(topic, payload, retained) {
      const cut = topic.lastIndexOf('/');
      const kind = topic.slice(cut + 1);
      if (cut <= 0 || (kind !== 'rx' && kind !== 'status')) return;
      const board = this.boardOf(topic.slice(0, cut));
      if (!board) return;
      const now = new Date();
      if (kind === 'status') board.setStatus(payload, retained, now);
      else board.addData(payload, retained, now);
      this.schedule(board);
    }

    setStale(stale) {
      if (stale === this.stale) return;
      this.stale = stale;
      this.scheduleAll();
    }

    schedule(board) {
      this.dirty.add(board.name);
      if (this.pending) return;
      this.pending = true;
      // At most once per frame, however many messages arrived.
      requestAnimationFrame(() => {
        this.pending = false;
        for (const name of this.dirty) this.boards.get(name).tile.render(this.stale);
        this.dirty.clear();
        this.showSummary();
      });
    }

    scheduleAll() {
      for (const { board } of this.boards.values()) this.schedule(board);
    }

    showSummary() {
      const all = [...this.boards.values()].map((b) => b.board);
      const count = (status) => all.filter((b) => b.status === status).length;
      const parts = [plural(all.length, 'board')];
      if (count('online')) parts.push(`${count('online')} online`);
      if (count('offline')) parts.push(`${count('offline')} offline`);
      if (this.ignored) parts.push(`more than ${BOARDS_MAX}: narrow ?topic= to see the others`);
      const summary = $('fleet-summary');
      summary.textContent = `${parts.join(' · ')} · ${this.filter}`;
      summary.dataset.boards = String(all.length);
      this.empty.hidden = all.length > 0;
      if (all.length === 0) {
        this.empty.textContent = `Waiting for boards: none has published to ${this.filter}/rx or ` +
          `${this.filter}/status yet.`;
      }
    }
  }

  // ------------------------------------------------------ broker connection

  // The connection box and the notice under the top bar: state is
  // connecting, open, waiting (lost, trying again) or failed (refused: the
  // page waits for the user).
  function showConnection(state, label, detail, hint) {
    $('connection').dataset.state = state;
    $('connection-label').textContent = label;
    $('connection-detail').textContent = detail;
    $('reconnect-now').hidden = state !== 'waiting' && state !== 'failed';
    const notice = $('connection-hint');
    notice.hidden = !hint;
    notice.textContent = hint || '';
  }

  function unreachableHint(broker) {
    return `The page cannot reach the MQTT broker at ${broker}. Is it running, with a WebSocket listener ` +
      `on that port (listener ${new URL(broker).port || BROKER_DEFAULT_PORT} and protocol websockets in ` +
      'mosquitto.conf), and does no firewall stand between? For another broker, add ' +
      '?broker=ws://HOST:PORT/ to this page\'s address. The tiles show what was last known; the page ' +
      `tries again every ${RECONNECT_PERIOD_MS / 1000} s.`;
  }

  function connect(options, fleet, optionNotes) {
    const { broker, filter } = options;
    const topics = [`${filter}/rx`, `${filter}/status`];
    const client = mqtt.connect(broker, {
      clientId: `fleet-page-${Math.random().toString(16).slice(2, 10)}`,
      clean: true,
      reconnectPeriod: RECONNECT_PERIOD_MS,
      connectTimeout: CONNECT_TIMEOUT_MS,
      resubscribe: false,   // subscribed again on every connect, below
      // A broker that refuses the page (its sign-in or access rules) is not
      // asked again until the user says so: it would log every attempt.
      reconnectOnConnackError: false,
    });
    let everConnected = false;
    let attempts = 0;
    let refusal = '';
    let awayHint = '';   // why the broker is away, kept while the page tries again
    let subscribeProblem = '';
    const notes = () => [...optionNotes, subscribeProblem].filter(Boolean).join(' ');

    showConnection('connecting', 'Connecting…', broker, notes());
    client.on('connect', () => {
      everConnected = true;
      attempts = 0;
      refusal = '';
      awayHint = '';
      fleet.setStale(false);
      showConnection('open', 'Connected', `${broker} · ${filter}`, notes());
      client.subscribe(topics, { qos: 0 }, (error, granted) => {
        const refused = (granted || []).filter((g) => g.qos === 128).map((g) => g.topic);
        if (error || refused.length > 0) {
          subscribeProblem = `The broker did not let this page subscribe to ${refused.join(' and ') || topics.join(' and ')}` +
            `${error ? ` (${error.message})` : ''}: its access rules must let the page read them.`;
        } else {
          subscribeProblem = '';
        }
        if (client.connected) showConnection('open', 'Connected', `${broker} · ${filter}`, notes());
      });
    });
    client.on('reconnect', () => {
      attempts += 1;
      showConnection('connecting', everConnected ? 'Reconnecting…' : 'Connecting…',
        `${broker} · attempt ${attempts}`, [awayHint, notes()].filter(Boolean).join(' '));
    });
    client.on('close', () => {
      fleet.setStale(true);
      if (refusal) {
        showConnection('failed', 'Refused by the broker', refusal,
          `The broker at ${broker} refused this page: ${refusal}. Its WebSocket listener must let the page in ` +
          `(allow_anonymous, or an account) and its access rules let it read ${topics.join(' and ')}. ` +
          `Press Reconnect now to try again. ${notes()}`.trim());
        return;
      }
      awayHint = unreachableHint(broker);
      showConnection('waiting', everConnected ? 'Broker lost' : 'Broker unreachable',
        `retrying every ${RECONNECT_PERIOD_MS / 1000} s · ${broker}`, [awayHint, notes()].filter(Boolean).join(' '));
    });
    client.on('error', (error) => {
      // A refusal in the broker's answer; a socket that fails only closes.
      if (typeof error.code === 'number' && error.code > 0) refusal = error.message.replace(/^Connection refused: /, '');
    });
    client.on('message', (topic, payload, packet) => fleet.message(topic, payload, packet.retain));
    $('reconnect-now').addEventListener('click', () => {
      refusal = '';
      client.reconnect();
    });
    $('broker-address').textContent = `Broker ${broker}: ${topics.join(' and ')} · another broker: add ` +
      '?broker=ws://HOST:PORT/ to this page\'s address · other boards: ?topic=PREFIX (for example site1/+)';
  }

  function start() {
    const options = readOptions();
    const fleet = new FleetView(options.filter);
    if (typeof mqtt === 'undefined' || typeof mqtt.connect !== 'function') {
      showConnection('failed', 'No MQTT client', 'vendor/mqtt/mqtt.min.js did not load',
        'This page needs MQTT.js in vendor/mqtt/mqtt.min.js beside it, which the board\'s build puts there: ' +
        'run scripts/vendor-mqtt.sh (or scripts/setup.sh) in the source tree, or install the board\'s package.');
      $('reconnect-now').hidden = true;   // nothing to connect with
      return;
    }
    connect(options, fleet, options.problems);
  }

  start();
})();
