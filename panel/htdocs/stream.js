// What the board panel and the fleet page both do with a board's serial
// stream: join the lines that a relay's packets cut apart, read the numbers
// in them and set up the charts of those numbers. One copy, so that a line
// gives the same values on both pages. A classic script that each page
// loads before its own: the pages have no bundler, and BoardStream is all
// it adds to the page.
'use strict';

window.BoardStream = (() => {
  const DECIMALS_MAX = 6;      // more digits than a sensor resolves; beyond them toFixed shows float noise
  const SERIES_COLORS = 6;     // panel.css defines --series-1 to --series-6

  const pad = (n, width = 2) => String(n).padStart(width, '0');

  function clockTime(date, withMillis) {
    const base = `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
    return withMillis ? `${base}.${pad(date.getMilliseconds(), 3)}` : base;
  }

  function plural(count, word) {
    return `${count} ${word}${count === 1 ? '' : 's'}`;
  }

  // A WebSocket address on the host that served the page: the relay and the
  // broker's listener run beside the board's web server. A page that came
  // over TLS may only open a secure socket (browsers block ws:// from it,
  // localhost aside), and a board serving HTTPS runs its sockets with TLS too.
  function socketUrl(port) {
    let host = location.hostname || 'localhost';
    if (host.includes(':')) host = `[${host}]`;   // an IPv6 literal needs brackets in a URL
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return `${scheme}://${host}:${port}/`;
  }

  // ------------------------------------------------------ lines of a stream

  // A relay's packets end at a pause, at 1024 bytes or (with --lines) at a
  // line feed, so a line may arrive in pieces; this joins them and hands out
  // complete lines. A device that never ends its line still gets it shown,
  // cut after `maxChars`.
  class LineAssembler {
    constructor(maxChars) {
      this.maxChars = maxChars;
      this.partial = '';
    }

    // Returns the lines completed by `text`; the unfinished rest stays in `partial`.
    push(text) {
      const pieces = (this.partial + text).split('\n');
      this.partial = pieces.pop();
      if (this.partial.length > this.maxChars) {
        pieces.push(this.partial);
        this.partial = '';
      }
      return pieces.map((line) => line.replace(/\r+$/, ''));
    }
  }

  // ------------------------------------------------------ numbers in a line

  // name=value pairs such as "T=21.43C" or "load: 0.5"; the unit must follow the digits directly.
  const NAMED_VALUE = /([A-Za-z_][A-Za-z0-9_]*)\s*[=:]\s*([-+]?\d+(?:\.\d+)?)([A-Za-z%°µ/]+)?/g;
  // A line made only of numbers, as in comma- or blank-separated sensor output.
  const BARE_NUMBERS = /^[\s,;]*[-+]?\d+(?:\.\d+)?(?:[\s,;]+[-+]?\d+(?:\.\d+)?)*[\s,;]*$/;
  const NUMBER = /[-+]?\d+(?:\.\d+)?/g;

  function decimalsOf(text) {
    const dot = text.indexOf('.');
    return dot < 0 ? 0 : text.length - dot - 1;
  }

  function readingsIn(line) {
    const found = [...line.matchAll(NAMED_VALUE)].map((m) => ({ name: m[1], text: m[2], unit: m[3] || '' }));
    if (found.length > 0 || !BARE_NUMBERS.test(line)) return found;
    return [...line.matchAll(NUMBER)].map((m, i) => ({ name: `#${i + 1}`, text: m[0], unit: '' }));
  }

  // The values of a stream by name, each a series of its latest samples,
  // within the page's bounds: `seriesMax` names, `samplesMax` samples each.
  // A series' `decimals` are as many as the device sent, so that its values
  // show as precisely as it measured them.
  class Readings {
    constructor(seriesMax, samplesMax) {
      this.seriesMax = seriesMax;
      this.samplesMax = samplesMax;
      this.series = new Map();
    }

    // Adds the values of one line; returns whether anything was added.
    addLine(line, time) {
      let added = false;
      for (const reading of readingsIn(line)) {
        let series = this.series.get(reading.name);
        if (!series) {
          if (this.series.size >= this.seriesMax) continue;
          series = { name: reading.name, unit: reading.unit, decimals: 0, samples: [], index: this.series.size };
          this.series.set(reading.name, series);
        }
        const value = Number(reading.text);
        if (!Number.isFinite(value)) continue;
        // Values in another unit (a device told to report °F) do not belong
        // on the same scale: the series starts again.
        if (reading.unit && series.unit && reading.unit !== series.unit) {
          series.samples = [];
          series.decimals = 0;
        }
        series.unit = reading.unit || series.unit;
        series.decimals = Math.min(Math.max(series.decimals, decimalsOf(reading.text)), DECIMALS_MAX);
        series.samples.push({ time, value });
        if (series.samples.length > this.samplesMax) series.samples.shift();
        added = true;
      }
      return added;
    }
  }

  // ------------------------------------------------------------------ charts

  function cssColor(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function seriesColor(series) {
    return cssColor(`--series-${(series.index % SERIES_COLORS) + 1}`);
  }

  // Sizes the canvas backing store to its laid-out size; returns the cleared
  // context and that size, or null while the canvas is not shown.
  function prepareCanvas(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (width === 0 || height === 0) return null;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    return { ctx, width, height };
  }

  return Object.freeze({
    clockTime, plural, socketUrl, LineAssembler, Readings, cssColor, seriesColor, prepareCanvas,
  });
})();
