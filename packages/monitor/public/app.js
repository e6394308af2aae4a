'use strict';
// The dashboard page: takes a snapshot and then live reads and events from
// the monitor's /events stream, and shows the boards, one chart per board
// and the recent events. Every text from the monitor (names, labels, error
// descriptions) goes in through textContent, never as markup.
(function () {
  const COLORS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];
  const AMBIENT_COLOR = '#7f7f7f';
  const CHART_HEIGHT = 220;
  const EVENT_LIMIT = 50;

  const byId = (id) => document.getElementById(id);
  const charts = new Map(); // serial -> { box, tag, plot, data, inputCount }
  let windowSeconds = 600;
  let windowReads = Infinity;
  let keepAliveMs = 15000;
  let intervalMs = 1000;
  let source = null;
  let watchdog = null;
  let downSince = null;
  let everLive = false;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clock(date) {
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  }

  function valueText(value) {
    if (!value) return '–';
    if ('err' in value) return value.error;
    return `${value.temperature.toFixed(2)} °C`;
  }

  function boardTitle(board) {
    const parts = [String(board.serialNumber)];
    if (board.deviceName) parts.push(board.deviceName);
    if (board.label) parts.push(board.label);
    return parts.join(' · ');
  }

  function inputName(input) {
    return input.label || `input ${input.input}`;
  }

  // The alarms raised on an input or the ambient, as a tag after its value.
  function alarmTag(value) {
    if (!value || !value.alarms || value.alarms.length === 0) return null;
    return element('span', 'alarm-tag', `alarm: ${value.alarms.join(', ')}`);
  }

  // Connection state, said in words at the top of the page.

  function setConnection(kind, text) {
    const line = byId('connection');
    line.className = `connection ${kind}`;
    line.textContent = text;
    document.title = kind === 'down' ? '⚠ calorix monitor (not answering)' : 'calorix monitor';
  }

  function markAlive() {
    clearTimeout(watchdog);
    // Keep-alives come every keepAliveMs: a stream silent for much longer is gone.
    watchdog = setTimeout(() => streamLost(), keepAliveMs * 2 + 5000);
    if (downSince !== null) {
      const seconds = Math.round((Date.now() - downSince.getTime()) / 1000);
      setConnection('live', `Live again since ${clock(new Date())}: the monitor was not answering for ${seconds} s.`);
      downSince = null;
    } else if (!everLive) {
      setConnection('live', 'Live.');
    }
    everLive = true;
  }

  function markDown() {
    clearTimeout(watchdog);
    if (downSince !== null) return;
    downSince = new Date();
    setConnection(
      'down',
      `The monitor is not answering: the live stream dropped at ${clock(downSince)}. ` +
        'Retrying… The figures below are from before it dropped.',
    );
  }

  function streamLost() {
    markDown();
    if (source) source.close();
    setTimeout(connect, 1000);
  }

  // The boards table.

  function inputList(board) {
    const list = element('ul', 'inputs');
    for (const input of board.inputs) {
      const item = element('li', 'err' in input ? 'error' : '');
      item.append(element('span', 'input-name', inputName(input)));
      const value = element('span', 'value', valueText(input));
      const tag = alarmTag(input);
      if (tag) {
        item.classList.add('alarmed');
        value.append(tag);
      }
      item.append(value);
      list.append(item);
    }
    return list;
  }

  function cell(row, label, content, className) {
    const td = element('td', className);
    td.dataset.label = label;
    if (content instanceof Node) td.append(content);
    else td.textContent = content;
    row.append(td);
  }

  function renderBoards(boards) {
    const rows = boards.map((board) => {
      const row = element('tr');
      row.dataset.serial = String(board.serialNumber);
      cell(row, 'Serial', String(board.serialNumber), 'serial');
      cell(row, 'Name', board.deviceName ?? '–', 'name');
      cell(row, 'Label', board.label ?? '', 'label');
      cell(row, 'Inputs', inputList(board), 'inputs-cell');
      cell(row, 'Ambient', valueText(board.ambient), board.ambient && 'err' in board.ambient ? 'ambient error' : 'ambient');
      const ambientTag = alarmTag(board.ambient);
      if (ambientTag) row.lastElementChild.append(ambientTag);
      return row;
    });
    document.querySelector('#boards tbody').replaceChildren(...rows);
    byId('no-boards').hidden = boards.length > 0;
    byId('boards').hidden = boards.length === 0;
  }

  // The charts: one per board read within the window.

  function chartWidth(box) {
    return Math.max(240, box.clientWidth);
  }

  // Reads further apart than this many periods have a gap between them
  // (the board was unplugged, or the monitor stopped), not a line.
  const GAP_PERIODS = 2.5;

  // A row of nulls between reads too far apart, so that uPlot breaks the
  // lines; gapRows holds the times of those rows, which are no reads.
  // The first `downsampled` rows are the lows and highs of buckets
  // bucketSeconds wide: they are further apart than reads.
  function withGaps(columns, gapRows, { downsampled = 0, bucketSeconds = 0 } = {}) {
    const [times] = columns;
    const out = columns.map(() => []);
    const coarseGap = Math.max(gapSeconds(), bucketSeconds * GAP_PERIODS);
    for (let i = 0; i < times.length; i++) {
      const limit = i <= downsampled ? coarseGap : gapSeconds();
      if (i > 0 && times[i] - times[i - 1] > limit) {
        const middle = (times[i] + times[i - 1]) / 2;
        gapRows.add(middle);
        out[0].push(middle);
        for (let c = 1; c < out.length; c++) out[c].push(null);
      }
      columns.forEach((column, c) => out[c].push(column[i]));
    }
    return out;
  }

  function gapSeconds() {
    return (intervalMs / 1000) * GAP_PERIODS;
  }

  function makeChart(serial, board, series) {
    const box = element('figure', 'chart');
    box.dataset.serial = String(serial);
    const caption = element('figcaption');
    const title = board || { serialNumber: serial, deviceName: series.deviceName, label: series.label };
    caption.append(element('span', 'chart-title', boardTitle(title)));
    const tag = element('span', 'unplugged', 'unplugged');
    tag.hidden = true;
    caption.append(tag);
    box.append(caption);
    byId('charts').append(box);
    const inputCount = series.inputs.length;
    const inputs = board ? board.inputs : [];
    const options = {
      width: chartWidth(box),
      height: CHART_HEIGHT,
      scales: { x: { time: true } },
      axes: [{}, { values: (plot, ticks) => ticks.map((tick) => `${tick}°`) }],
      series: [
        {},
        ...Array.from({ length: inputCount }, (_, i) => ({
          label: inputs[i] ? inputName(inputs[i]) : `input ${i}`,
          stroke: COLORS[i % COLORS.length],
          width: 1.5,
          value: (plot, v) => (v === null || v === undefined ? '–' : `${v.toFixed(2)} °C`),
        })),
        {
          label: 'ambient',
          stroke: AMBIENT_COLOR,
          dash: [6, 4],
          width: 1.5,
          value: (plot, v) => (v === null || v === undefined ? '–' : `${v.toFixed(2)} °C`),
        },
      ],
    };
    const gapRows = new Set();
    const data = withGaps([series.times, ...series.inputs, series.ambient], gapRows, series);
    const plot = new uPlot(options, data, box);
    const chart = { box, tag, plot, data, inputCount, gapRows };
    charts.set(serial, chart);
    box.dataset.points = String(data[0].length);
    return chart;
  }

  function removeChart(serial) {
    const chart = charts.get(serial);
    if (!chart) return;
    chart.plot.destroy();
    chart.box.remove();
    charts.delete(serial);
  }

  // Reads older than the window go, and so do reads beyond as many as the
  // monitor keeps, so that the page holds no more than it does.
  function trim(chart, oldest) {
    const times = chart.data[0];
    let drop = 0;
    let reads = times.length - chart.gapRows.size;
    while (drop < times.length && (times[drop] < oldest || reads > windowReads)) {
      if (chart.gapRows.has(times[drop])) chart.gapRows.delete(times[drop]);
      else reads--;
      drop++;
    }
    if (drop > 0) for (const column of chart.data) column.splice(0, drop);
  }

  function markPlugged(boards) {
    const open = new Set(boards.map((board) => board.serialNumber));
    for (const [serial, chart] of charts) {
      chart.tag.hidden = open.has(serial);
      chart.box.classList.toggle('is-unplugged', !open.has(serial));
    }
  }

  function appendReads(t, boards) {
    for (const board of boards) {
      let chart = charts.get(board.serialNumber);
      if (chart && chart.inputCount !== board.inputs.length) {
        removeChart(board.serialNumber);
        chart = null;
      }
      if (!chart) {
        chart = makeChart(board.serialNumber, board, { times: [], inputs: board.inputs.map(() => []), ambient: [] });
      }
      const times = chart.data[0];
      if (times.length > 0 && t - times[times.length - 1] > gapSeconds()) {
        for (const column of chart.data) column.push(null);
        times[times.length - 1] = (t + times[times.length - 2]) / 2;
        chart.gapRows.add(times[times.length - 1]);
      }
      times.push(t);
      board.inputs.forEach((input, i) => chart.data[i + 1].push('temperature' in input ? input.temperature : null));
      chart.data[chart.inputCount + 1].push(board.ambient && 'temperature' in board.ambient ? board.ambient.temperature : null);
    }
    const oldest = t - windowSeconds;
    for (const [serial, chart] of charts) {
      trim(chart, oldest);
      if (chart.data[0].length === 0) removeChart(serial);
      else {
        chart.plot.setData(chart.data);
        chart.box.dataset.points = String(chart.data[0].length);
      }
    }
    markPlugged(boards);
  }

  function renderCharts(history, boards) {
    for (const serial of [...charts.keys()]) removeChart(serial);
    const bySerial = new Map(boards.map((board) => [board.serialNumber, board]));
    const serials = Object.keys(history)
      .map(Number)
      .sort((a, b) => a - b);
    for (const serial of serials) makeChart(serial, bySerial.get(serial), history[serial]);
    markPlugged(boards);
  }

  // The alarms raised and not yet cleared, oldest first: listed until they
  // clear, however many events come after them.

  function renderAlarms(alarms) {
    const list = alarms || [];
    byId('alarms').replaceChildren(
      ...list.map((alarm) => {
        const item = element('li', `active-alarm ${alarm.kind}`);
        const time = element('time', 'event-time', clock(new Date(alarm.time)));
        time.dateTime = alarm.time;
        item.append(time, element('span', 'event-text', alarm.message));
        return item;
      }),
    );
    byId('alarms-section').hidden = list.length === 0;
  }

  // Recent events, newest first.

  function eventText(event) {
    const who = (serial) => `board ${serial}`;
    switch (event.type) {
      case 'attached':
      case 'detached': {
        const name = [event.deviceName, event.label].filter(Boolean).join(' · ');
        return `${who(event.serialNumber)}${name ? ` (${name})` : ''} ${event.type}`;
      }
      case 'error':
        return `${who(event.serialNumber)}: ${event.error}${event.description ? `: ${event.description}` : ''}`;
      case 'alarm':
        return event.message;
      default:
        return event.message;
    }
  }

  function eventItem(event) {
    const item = element('li', `event ${event.type}${event.state ? ` ${event.state}` : ''}`);
    const time = element('time', 'event-time', clock(new Date(event.time)));
    time.dateTime = event.time;
    item.append(time, element('span', 'event-type', event.type), element('span', 'event-text', eventText(event)));
    return item;
  }

  function renderEvents(events) {
    byId('events').replaceChildren(...events.slice(-EVENT_LIMIT).reverse().map(eventItem));
    byId('no-events').hidden = events.length > 0;
  }

  function addEvent(event) {
    const list = byId('events');
    list.prepend(eventItem(event));
    while (list.children.length > EVENT_LIMIT) list.lastElementChild.remove();
    byId('no-events').hidden = true;
  }

  // The stream.

  function applySnapshot(snapshot) {
    windowSeconds = snapshot.historyMinutes * 60;
    windowReads = snapshot.historyReads;
    keepAliveMs = snapshot.keepAliveMs || keepAliveMs;
    intervalMs = snapshot.intervalMs;
    const notice = byId('notice');
    notice.hidden = !snapshot.notice;
    notice.textContent = snapshot.notice || '';
    byId('simulated').hidden = snapshot.sensorLibrary !== 'simulated';
    // The window is the one asked for, unless it holds more reads than the monitor keeps.
    const seconds = snapshot.intervalMs / 1000;
    const minutes = Math.min(snapshot.historyMinutes, ((windowReads - 1) * seconds) / 60);
    const span = minutes < 1 ? `${Math.round(minutes * 60)} seconds` : `${Number(minutes.toFixed(1))} minutes`;
    byId('window').textContent = `The last ${span}, one read every ${seconds} s.`;
    renderBoards(snapshot.boards);
    renderAlarms(snapshot.alarms);
    renderCharts(snapshot.history, snapshot.boards);
    renderEvents(snapshot.events);
  }

  function listen(name, handler) {
    source.addEventListener(name, (message) => {
      markAlive();
      handler(JSON.parse(message.data));
    });
  }

  function connect() {
    source = new EventSource('/events');
    listen('snapshot', applySnapshot);
    listen('readings', (read) => {
      renderBoards(read.boards);
      appendReads(read.t, read.boards);
    });
    listen('boards', (update) => {
      renderBoards(update.boards);
      renderAlarms(update.alarms);
      markPlugged(update.boards);
    });
    listen('log', addEvent);
    listen('ping', () => {});
    source.addEventListener('error', () => {
      markDown();
      // The browser retries by itself unless it gave up on the stream.
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(connect, 2000);
      }
    });
  }

  window.addEventListener('resize', () => {
    for (const chart of charts.values()) chart.plot.setSize({ width: chartWidth(chart.box), height: CHART_HEIGHT });
  });

  connect();
})();
