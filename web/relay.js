// The relay's page: live figures and small charts from /api/stats, drawn here (no library).
'use strict';
(function () {
  const live = document.getElementById('live');
  const copy = document.getElementById('copy-address');
  if (copy) {
    copy.addEventListener('click', () => {
      const text = document.getElementById('address').textContent;
      if (navigator.clipboard) navigator.clipboard.writeText(text).then(() => { copy.textContent = 'Copied'; }, () => {});
    });
  }
  if (!live) return;

  const number = (n) => (n >= 1e6 ? (n / 1e6).toFixed(1) + ' M' : n >= 1e4 ? (n / 1e3).toFixed(1) + ' k' : String(Math.round(n * 10) / 10));
  const bytes = (n) => {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : String(n)) + ' ' + units[i];
  };

  // One polyline per series, scaled to the largest value shown.
  function chart(series, classes) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 360 60');
    svg.setAttribute('preserveAspectRatio', 'none');
    const max = Math.max(1, ...series.flat());
    series.forEach((values, k) => {
      if (values.length < 2) return;
      const line = document.createElementNS(ns, 'polyline');
      const step = 360 / (values.length - 1);
      line.setAttribute('points', values.map((v, i) => `${(i * step).toFixed(1)},${(58 - (v / max) * 56).toFixed(1)}`).join(' '));
      if (classes[k]) line.setAttribute('class', classes[k]);
      svg.appendChild(line);
    });
    return svg;
  }

  function figure(label, value, note, series, classes) {
    const box = document.createElement('div');
    box.className = 'figure';
    const name = document.createElement('div');
    name.className = 'muted';
    name.textContent = label;
    const big = document.createElement('div');
    big.className = 'value';
    big.textContent = value;
    box.append(name, big);
    if (note) {
      const small = document.createElement('div');
      small.className = 'muted';
      small.textContent = note;
      box.append(small);
    }
    if (series) box.append(chart(series, classes || []));
    return box;
  }

  // Per-second rates between consecutive cumulative samples.
  function rates(samples, key) {
    const out = [];
    for (let i = 1; i < samples.length; i++) {
      const dt = samples[i].t - samples[i - 1].t || 1;
      out.push(Math.max(0, samples[i][key] - samples[i - 1][key]) / dt);
    }
    return out;
  }

  function render(s) {
    const grid = document.createElement('div');
    grid.className = 'figures';
    const series = s.series || [];
    const accepted = rates(series, 'accepted');
    const refused = rates(series, 'refused');
    const last = (values) => (values.length ? values[values.length - 1] : 0);
    grid.append(
      figure('Connections', number(s.connections), `${number(s.subscriptions)} subscriptions`, [series.map((x) => x.connections)]),
      figure('Events accepted', `${number(last(accepted))}/s`, `${number(s.events_accepted)} since start`, [accepted]),
      figure('Events refused', `${number(last(refused))}/s`, `${number(s.events_refused)} since start`, [refused], ['refused']),
      figure('Database', bytes(s.database_bytes), null, [series.map((x) => x.database_bytes)]),
    );
    const reasons = Object.entries(s.refused_by_reason || {}).sort((a, b) => b[1] - a[1]);
    const parts = [grid];
    if (reasons.length) {
      const table = document.createElement('table');
      for (const [reason, count] of reasons.slice(0, 10)) {
        const row = table.insertRow();
        row.insertCell().textContent = reason;
        row.insertCell().textContent = number(count);
      }
      const title = document.createElement('h3');
      title.textContent = 'Refusals by reason';
      parts.push(title, table);
    }
    const note = document.createElement('p');
    note.className = 'muted';
    note.textContent = `The last hour, sampled every ${s.sample_seconds} s; updated ${new Date(s.now * 1000).toLocaleTimeString()}.`;
    parts.push(note);
    live.replaceChildren(...parts);
  }

  async function refresh() {
    try {
      const res = await fetch('/api/stats', { cache: 'no-store' });
      if (res.status === 403) {
        live.textContent = 'This relay does not show its live figures to your address.';
        return false;
      }
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      render(await res.json());
    } catch (e) {
      live.textContent = `Live figures unavailable: ${e.message}`;
    }
    return true;
  }
  refresh().then((go) => { if (go) setInterval(refresh, 10000); });
})();
