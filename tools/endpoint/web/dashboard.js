// The dashboard of agent-endpoint. It reads /_control/dashboard every few seconds and draws what
// the endpoint received. Every text that came from an agent reaches the page only as a text node
// (textContent) or inside a chart's canvas; nothing is ever parsed as markup.
'use strict';

(() => {
  const REFRESH_MS = 3000;
  const MAX_POINTS = 400;  // per series, as the endpoint keeps them
  const FINAL_STATES = new Set(['SUCCEEDED', 'FAILED', 'TIMEOUT', 'CANCELED']);
  const KNOWN_STATES = new Set([...FINAL_STATES, 'QUEUED', 'PULLED', 'CREATED', 'RUNNING', 'SLEEPING']);
  const KIND_LABEL = { aggregated: 'aggregated', detail: 'detail' };
  const KIND_COLOR = { aggregated: '#1f5fa8', detail: '#d9822b' };
  const TOKEN_KEY = 'agent-endpoint-control-token';

  // The control API answers only requests that carry the endpoint's secret. It comes in the
  // page's address (?token=...), as the endpoint's user was given it; the page keeps it for this
  // tab only and takes it out of the address bar, so it stays out of the history and bookmarks.
  function controlToken() {
    const params = new URLSearchParams(window.location.search);
    const fromAddress = params.get('token');
    if (fromAddress) {
      sessionStorage.setItem(TOKEN_KEY, fromAddress);
      params.delete('token');
      const query = params.toString();
      window.history.replaceState(null, '', window.location.pathname + (query ? `?${query}` : '') + window.location.hash);
    }
    return sessionStorage.getItem(TOKEN_KEY) || '';
  }
  const TOKEN = controlToken();

  const view = {
    started: null,
    seq: 0,
    charts: new Map(),  // chart key -> { card, chart, datasets: {kind: dataset}, latest }
  };

  // Builds an element; strings among the children become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (key === 'className') node.className = value;
        else if (key === 'text') node.textContent = value;
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else node.setAttribute(key, value);
      }
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function pad(n) { return String(n).padStart(2, '0'); }

  function clock(ms) {
    const d = new Date(ms);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  function when(ms) {
    if (!ms) return '—';
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock(ms)}`;
  }

  function ago(ms, now) {
    if (!ms) return '';
    const s = Math.max(0, Math.round((now - ms) / 1000));
    return s < 120 ? `${s} s ago` : `${Math.round(s / 60)} min ago`;
  }

  function stateClass(state) {
    return KNOWN_STATES.has(state) ? `state state-${state}` : 'state';
  }

  function row(...cells) {
    return el('tr', null, ...cells.map((c) => (c instanceof Node && c.tagName === 'TD' ? c : el('td', null, c))));
  }

  function fill(bodyId, rows, emptyId) {
    document.getElementById(bodyId).replaceChildren(...rows);
    if (emptyId) document.getElementById(emptyId).hidden = rows.length > 0;
  }

  async function api(path, body) {
    const init = { cache: 'no-store', credentials: 'same-origin', headers: { 'X-Control-Token': TOKEN } };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    const text = await response.text();
    let doc = null;
    try { doc = text ? JSON.parse(text) : null; } catch (e) { doc = null; }
    if (!response.ok) throw new Error((doc && doc.error) || `${response.status} ${response.statusText}`);
    return doc;
  }

  // ---- agents

  function renderAgents(state) {
    const rows = state.agents.map((a) => {
      const signatures = a.signatures_invalid === 0
        ? el('td', { className: 'ok' }, `verified (${a.signatures_valid})`)
        : el('td', { className: 'bad' },
          `${a.signatures_invalid} failed, ${a.signatures_valid} verified; last: ${a.last_signature_error}`);
      const assistant = a.assistant_received
        ? [a.assistant_status, a.assistant_user && `user ${a.assistant_user}`, a.assistant_pid && `pid ${a.assistant_pid}`,
          a.hostname && `host ${a.hostname}`, a.ip && `ip ${a.ip}`, ago(a.assistant_received, state.now)]
          .filter(Boolean).join(', ')
        : '—';
      const heartbeat = a.heartbeat_received
        ? `${when(a.heartbeat_time)} (${ago(a.heartbeat_received, state.now)})` : '—';
      const status = el('td', { className: a.status === 'running' ? 'ok' : 'bad' }, a.status || '—');
      const tr = row(a.instance_id, status, a.version || '—', [a.os_name, a.os_arch].filter(Boolean).join('/') || '—',
        heartbeat, el('td', { className: 'num' }, a.heartbeats), assistant, signatures);
      tr.dataset.instance = a.instance_id;
      return tr;
    });
    fill('agents-body', rows, 'agents-empty');
  }

  // ---- metrics

  // One chart per metric of one agent and one subject; the aggregated and the detail posts are
  // its two series.
  function chartKey(s) {
    return JSON.stringify([s.instance_id, s.group, s.origin, s.subject, s.custom_proc_name]);
  }

  function subjectLabel(s) {
    if (s.group === 'volume') return `volume ${s.subject || '(no name)'}`;
    if (s.group === 'process') {
      if (s.custom_proc_name) return `command lines containing "${s.custom_proc_name}"`;
      return s.subject_name ? `${s.subject_name}, ${s.subject}` : `process ${s.subject}`;
    }
    return s.subject ? `prefix ${s.subject}` : '';
  }

  function groupBox(group, subject, label) {
    const box = [...document.querySelectorAll('.metric-group')].find((b) => b.dataset.group === group);
    box.hidden = false;
    const charts = box.querySelector('.charts');
    if (group !== 'volume' && group !== 'process') return charts;
    // Volumes and processes get one block per subject.
    for (const block of box.querySelectorAll('.subject-block')) {
      if (block.dataset.subject === subject) return block.querySelector('.charts');
    }
    const inner = el('div', { className: 'charts' });
    box.append(el('div', { className: 'subject-block', dataset: { subject } }, el('p', { className: 'subject' }, label), inner));
    return inner;
  }

  function newChart(s, multipleAgents) {
    const canvas = el('canvas');
    const meta = el('p', { className: 'meta' });
    const latest = el('span', { className: 'latest' });
    const card = el('div', { className: 'chart-card', dataset: { metric: s.origin, group: s.group } },
      el('h4', null, s.origin), meta, el('div', { className: 'plot' }, canvas), latest);
    const notes = [];
    const subject = subjectLabel(s);
    if (subject && s.group !== 'volume' && s.group !== 'process') notes.push(subject);
    notes.push(s.unit ? `unit ${s.unit}` : 'no unit');
    if (s.name !== s.origin) notes.push(`sent as ${s.name}`);
    if (multipleAgents) notes.push(`instance ${s.instance_id}`);
    meta.textContent = notes.join(' · ');
    const subjectKey = s.custom_proc_name ? `cmd:${s.custom_proc_name}` : s.subject;
    groupBox(s.group, `${s.instance_id}\n${subjectKey}`, multipleAgents ? `${subject} (${s.instance_id})` : subject)
      .append(card);

    const entry = { card, meta, latest, chart: null, datasets: {}, legacy: new Set(), unit: s.unit, count: 0 };
    if (typeof Chart !== 'undefined') {
      entry.chart = new Chart(canvas, {
        type: 'line',
        data: { datasets: [] },
        options: {
          animation: false,
          parsing: false,
          normalized: true,
          responsive: true,
          maintainAspectRatio: false,
          elements: { point: { radius: 1.5 }, line: { borderWidth: 1.5 } },
          scales: {
            x: { type: 'linear', ticks: { maxTicksLimit: 6, callback: (v) => clock(v) } },
            y: { title: { display: Boolean(s.unit), text: s.unit } },
          },
          plugins: {
            legend: { display: true, labels: { boxWidth: 10 } },
            tooltip: {
              callbacks: {
                title: (items) => (items.length ? `received ${when(items[0].parsed.x)}` : ''),
                label: (item) => `${item.dataset.label}: ${item.parsed.y} ${s.unit}`,
                afterLabel: (item) => `collect time ${when(item.raw.c)}`,
              },
            },
          },
        },
      });
    }
    return entry;
  }

  function datasetFor(entry, kind) {
    if (!entry.datasets[kind]) {
      const dataset = { label: KIND_LABEL[kind] || kind, data: [], borderColor: KIND_COLOR[kind], backgroundColor: KIND_COLOR[kind] };
      entry.datasets[kind] = dataset;
      if (entry.chart) entry.chart.data.datasets.push(dataset);
    }
    return entry.datasets[kind];
  }

  function renderSeries(state) {
    const multipleAgents = state.agents.length > 1;
    const touched = new Set();
    for (const s of state.series) {
      const key = chartKey(s);
      let entry = view.charts.get(key);
      if (!entry) {
        entry = newChart(s, multipleAgents);
        view.charts.set(key, entry);
      }
      for (const name of s.legacy_names) entry.legacy.add(name);
      if (s.points.length === 0) continue;
      const data = datasetFor(entry, s.kind).data;
      for (const [received, value, collect] of s.points) data.push({ x: received, y: value, c: collect });
      if (data.length > 1 && data[data.length - 1].x < data[data.length - 2].x) data.sort((a, b) => a.x - b.x);
      if (data.length > MAX_POINTS) data.splice(0, data.length - MAX_POINTS);
      const last = s.points[s.points.length - 1];
      entry.latest.textContent = `latest ${last[1]}${s.unit ? ` ${s.unit}` : ''} at ${clock(last[0])}`;
      touched.add(entry);
    }
    for (const entry of touched) {
      entry.count = Object.values(entry.datasets).reduce((n, d) => n + d.data.length, 0);
      entry.card.dataset.points = String(entry.count);
      if (entry.legacy.size) entry.card.title = `also sent as ${[...entry.legacy].join(', ')}`;
      if (entry.chart) entry.chart.update('none');
    }
    document.getElementById('metrics-empty').hidden = view.charts.size > 0;
    const notes = [];
    if (typeof Chart === 'undefined') notes.push('The charting library (/lib/chart.min.js) did not load: only the latest values are shown.');
    if (state.dropped_series) notes.push(`${state.dropped_series} records of further series were not kept.`);
    if (state.undecodable) notes.push(`${state.undecodable} accepted posts could not be read.`);
    const note = document.getElementById('metrics-note');
    note.textContent = notes.join(' ');
    note.hidden = notes.length === 0;
  }

  function resetSeries() {
    for (const entry of view.charts.values()) if (entry.chart) entry.chart.destroy();
    view.charts.clear();
    for (const box of document.querySelectorAll('.metric-group')) {
      box.hidden = true;
      box.querySelector('.charts').replaceChildren();
      for (const block of box.querySelectorAll('.subject-block')) block.remove();
    }
  }

  // ---- processes and events

  function renderProcesses(state) {
    const blocks = state.inventories.map((inv) => {
      const rows = inv.processes.map((p) => row(el('td', { className: 'num' }, p.pid), p.name,
        el('td', null, el('code', { className: 'cmdline' }, p.cmdline)), when(p.create_time),
        el('td', { className: 'mono' }, p.hash)));
      if (rows.length === 0) rows.push(row(el('td', { className: 'empty', colspan: '5' }, 'nothing could be measured')));
      return el('table', { className: 'inventory', dataset: { instance: inv.instance_id } },
        el('caption', null, `Top processes by CPU of ${inv.instance_id || '(no instance)'}, reported ${when(inv.received)}`),
        el('thead', null, el('tr', null, ...['PID', 'Name', 'Command line', 'Started', 'Hash'].map((h) => el('th', null, h)))),
        el('tbody', null, ...rows));
    });
    document.getElementById('inventories').replaceChildren(...blocks);
    document.getElementById('inventories-empty').hidden = blocks.length > 0;
    fill('vanished-body', state.vanished.map((v) => row(when(v.received), v.instance_id,
      el('td', { className: 'num' }, v.process.pid), v.process.name, el('td', { className: 'mono' }, v.process.hash))),
      'vanished-empty');
  }

  function renderEvents(state) {
    fill('events-body', state.events.map(({ received, event }) => {
      const d = event.detail || {};
      return row(when(received), when(event.time), event.event_name, event.event_source || '', d.event_level,
        d.event_state, d.event_type || '', [d.resource_name, d.resource_id, d.group_id].filter(Boolean).join(' · '),
        d.event_user, el('td', null, el('pre', null, d.content || '')));
    }), 'events-empty');
  }

  function renderSignatures(state) {
    fill('signatures-body', state.signature_failures.map((f) => row(when(f.time), f.method,
      el('td', { className: 'mono' }, f.path), f.instance_id || '—', f.access_key || '—',
      el('td', { className: 'bad' }, f.reason), el('td', { className: 'num' }, f.status))), 'signatures-empty');
  }

  // ---- tasks

  function outputCell(text) {
    const td = el('td', { className: 'output' });
    if (!text) return td;
    let doc = null;
    try { doc = JSON.parse(text); } catch (e) { doc = null; }
    if (doc && typeof doc === 'object' && 'exit_code' in doc) {
      td.append(el('div', null, `exit code ${doc.exit_code}`));
      if (doc.std_out) td.append(el('pre', { className: 'stdout' }, doc.std_out));
      if (doc.std_err) td.append(el('pre', { className: 'stderr bad' }, doc.std_err));
    } else {
      td.append(el('pre', null, text));
    }
    return td;
  }

  function renderTasks(state) {
    fill('tasks-body', state.tasks.map((t) => {
      const history = el('ol', { className: 'history' });
      if (t.dropped_history) history.append(el('li', { className: 'muted' }, `(${t.dropped_history} earlier entries not kept)`));
      for (const h of t.history) {
        history.append(el('li', null, `${clock(h.time)} `, el('span', { className: stateClass(h.state) }, h.state),
          h.note ? ` ${h.note}` : ''));
      }
      const what = t.command_word === 'CANCEL'
        ? el('td', null, `cancel of ${t.target}`)
        : el('td', null, el('code', { className: 'command' }, t.command),
          el('div', { className: 'muted' }, [`in ${t.work_path || '(none)'}`, `time-out ${t.timeout} s`,
            t.cron && `cron ${t.cron}`].filter(Boolean).join(' · ')));
      const action = el('td');
      const cancellable = t.command_word === 'RUN_SHELL' && t.state !== 'CANCELED' && (t.cron || !FINAL_STATES.has(t.state));
      if (cancellable) {
        const button = el('button', { type: 'button', className: 'cancel' }, 'Cancel');
        button.addEventListener('click', () => cancelTask(t.invocation_id, button));
        action.append(button);
      }
      const tr = row(el('td', { className: 'mono' }, t.invocation_id, el('div', { className: 'muted' }, t.instance_id)),
        what, el('td', { className: stateClass(t.state) }, t.state), el('td', null, history), outputCell(t.output),
        action);
      tr.dataset.invocation = t.invocation_id;
      tr.dataset.state = t.state;
      return tr;
    }), 'tasks-empty');
  }

  async function cancelTask(invocation, button) {
    button.disabled = true;
    try {
      const answer = await api('/_control/cancel', { invocation_id: invocation });
      button.textContent = 'cancel queued';
      button.title = answer.invocation_id;
      refreshSoon();
    } catch (e) {
      button.disabled = false;
      button.textContent = `Cancel (${e.message})`;
    }
  }

  function setUpForm() {
    const form = document.getElementById('task-form');
    const result = document.getElementById('task-form-result');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const body = {
        command: document.getElementById('task-command').value,
        work_path: document.getElementById('task-work-path').value,
        timeout: Number.parseInt(document.getElementById('task-timeout').value, 10),
        cron: document.getElementById('task-cron').value.trim(),
      };
      result.className = 'status';
      result.textContent = 'queueing…';
      try {
        const answer = await api('/_control/shell-task', body);
        result.textContent = `queued as ${answer.invocation_id}`;
        result.dataset.invocation = answer.invocation_id;
        refreshSoon();
      } catch (e) {
        result.className = 'status bad';
        result.textContent = `not queued: ${e.message}`;
      }
    });
  }

  // ---- refreshing

  let timer = null;

  function refreshSoon() {
    clearTimeout(timer);
    timer = setTimeout(refresh, 200);
  }

  async function refresh() {
    clearTimeout(timer);
    const status = document.getElementById('status');
    if (!TOKEN) {
      status.className = 'status bad';
      status.textContent = 'no control token: open the address with ?token=… that the demo printed '
        + '(the token is in the file agent-endpoint names at its start)';
      return;
    }
    try {
      const state = await api(`/_control/dashboard?since=${view.started === null ? 0 : view.seq}`);
      if (state.started !== view.started) {
        // Another endpoint (or the same one restarted): start over.
        resetSeries();
        view.started = state.started;
        if (view.seq !== 0) {
          view.seq = 0;
          timer = setTimeout(refresh, 0);
          return;
        }
      }
      renderAgents(state);
      renderSeries(state);
      renderProcesses(state);
      renderEvents(state);
      renderTasks(state);
      renderSignatures(state);
      view.seq = state.seq;
      status.className = 'status';
      status.textContent = `updated ${clock(Date.now())}`;
    } catch (e) {
      status.className = 'status bad';
      status.textContent = `cannot reach the endpoint (${e.message})`;
    }
    timer = setTimeout(refresh, REFRESH_MS);
  }

  setUpForm();
  refresh();
})();
