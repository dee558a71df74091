// The headline's before → after table from BENCH_COMPARE runs' JSON (BENCH_OUT): this build is
// "after", the compared one "before"; each cell the median of the rounds with their range, from
// every run's figures (the JSON's raw), ratios taken within a round, the loaded column first;
// "met?" is the after build's median against the goal in both phases.
// node compare_table.mjs DIR... (rows of several runs' folders are merged, later ones win).
import { readFileSync, existsSync } from 'node:fs';
const dirs = process.argv.slice(2);
const phases = ['loaded', 'quiet'];
const med = (a) => { const v = a.filter(Number.isFinite).sort((x, y) => x - y); return v.length ? v[Math.floor(v.length / 2)] : NaN; };
const rng = (a, k) => { const v = a.filter(Number.isFinite); return v.length ? `${Math.min(...v).toFixed(k)}-${Math.max(...v).toFixed(k)}` : '-'; };
const c = (a, k = 2, u = '') => (a.filter(Number.isFinite).length ? `${med(a).toFixed(k)}${u} (${rng(a, k)})` : '-');
const data = { loaded: { flood: {}, startup: null, loads: [] }, quiet: { flood: {}, startup: null, loads: [] } };
for (const dir of dirs) for (const p of phases) {
  const f = `${dir}/${p}-flood.json`;
  if (existsSync(f)) { const d = JSON.parse(readFileSync(f, 'utf8')); Object.assign(data[p].flood, d.raw); data[p].loads.push(...d.loads); }
  const s = `${dir}/${p}-startup.json`;
  if (existsSync(s)) { const d = JSON.parse(readFileSync(s, 'utf8')); data[p].startup = d; data[p].loads.push(...d.loads); }
}
const rows = [];
const row = (name, goal, fn, met = null) => {
  const cells = phases.map((p) => { try { return fn(p); } catch (e) { return '-'; } });
  let m = '';
  try { m = met ? met() : ''; } catch { m = '?'; }
  rows.push(`| ${name} | ${cells.join(' | ')} | ${goal} | ${m} |`);
};
// per-round lists: kind of build b ('after' 0 / 'before' 1) at size mb
const F = (p, mb) => data[p].flood[mb];
const per = (p, mb, b, fn) => { const x = F(p, mb); const B = x.builds[b]; return x.pipe.map((_, i) => { try { const v = fn(B, i, x.pipe); return Number.isFinite(v) ? v : NaN; } catch { return NaN; } }); };
const ba = (p, mb, fn, k, u = '') => `${c(per(p, mb, 1, fn), k, u)} → ${c(per(p, mb, 0, fn), k, u)}`;
const afterMed = (p, mb, fn) => med(per(p, mb, 0, fn));
const loadsAt = (p, mb) => { const x = F(p, mb); const v = [x.pipe, ...x.builds.flatMap((B) => Object.values(B).filter(Array.isArray))].flat().filter(Boolean).map((r) => r.load); return `${Math.min(...v).toFixed(1)}-${Math.max(...v).toFixed(1)}`; };
const metAll = (test) => () => { const t = phases.map((p) => { try { return test(p); } catch { return null; } }); if (t.every((x) => x === null)) return '?'; return t.every((x) => x === true) ? 'yes' : t.some((x) => x === true) ? 'partly' : 'no'; };
const thr = (B, i, pipe) => 100 * pipe[i].ms / B.launcher[i].ms;
const pipeMbps = (mb) => (B, i, pipe) => mb * 1e3 / pipe[i].ms;
for (const mb of [10, 100, 1000]) {
  const goal = mb < 100 ? '>= 50 %' : '>= 70 %';
  row(`throughput vs pipe reader, ${mb === 1000 ? '1 GB' : `${mb} MB`} (the pipe reader's MB/s; load average)`, goal,
    (p) => `${ba(p, mb, thr, 0, ' %')} (pipe ${med(per(p, mb, 0, pipeMbps(mb))).toFixed(0)} MB/s; load ${loadsAt(p, mb)})`,
    metAll((p) => afterMed(p, mb, thr) >= (mb < 100 ? 50 : 70)));
}
for (const mb of [10, 100, 1000]) row(`launcher MB/s, ${mb} MB`, '-', (p) => ba(p, mb, (B, i) => mb * 1e3 / B.launcher[i].ms, 0));
row('before\'s time / after\'s, per round: 10 MB / 100 MB / 1 GB', '-', (p) => [10, 100, 1000].map((mb) => { try { return c(per(p, mb, 0, (B, i) => F(p, mb).builds[1].launcher[i].ms / B.launcher[i].ms), 2, 'x'); } catch { return '-'; } }).join(' / '));
row('launcher CPU per MB, 1 GB', '-', (p) => ba(p, 1000, (B, i) => B.launcher[i].cpuMs / 1000, 2, ' ms'));
const worst = (p, mb, b, key) => Math.max(...F(p, mb).builds[b].launcher.filter(Boolean).map((r) => r[key]));
for (const mb of [100, 1000]) row(`last byte to on screen / stall worst, ${mb === 1000 ? '1 GB' : '100 MB'} (median; worst round)`, '<= 20 / 33 ms',
  (p) => `${med(per(p, mb, 1, (B, i) => B.launcher[i].lagMs)).toFixed(1)} / ${med(per(p, mb, 1, (B, i) => B.launcher[i].worst)).toFixed(1)} (${worst(p, mb, 1, 'lagMs').toFixed(1)} / ${worst(p, mb, 1, 'worst').toFixed(1)}) → ${med(per(p, mb, 0, (B, i) => B.launcher[i].lagMs)).toFixed(1)} / ${med(per(p, mb, 0, (B, i) => B.launcher[i].worst)).toFixed(1)} (${worst(p, mb, 0, 'lagMs').toFixed(1)} / ${worst(p, mb, 0, 'worst').toFixed(1)}) ms`,
  metAll((p) => afterMed(p, mb, (B, i) => B.launcher[i].lagMs) <= 20 && afterMed(p, mb, (B, i) => B.launcher[i].worst) <= 33));
row('RssAnon growth / VmHWM after 1 GB', '<= +64 MB', (p) => `+${ba(p, 1000, (B, i) => (B.launcher[i].anonKb - B.launcher[i].idleAnonKb) / 1024, 1).replace('→ ', '→ +')} / ${ba(p, 1000, (B, i) => B.launcher[i].hwmKb / 1024, 0)} MB`,
  metAll((p) => afterMed(p, 1000, (B, i) => (B.launcher[i].anonKb - B.launcher[i].idleAnonKb) / 1024) <= 64));
const has = (kind) => phases.some((p) => F(p, 1000)?.builds[0][kind]?.some(Boolean));
if (has('colour')) for (const mb of [100, 1000]) row(`coloured vs plain, ${mb === 1000 ? '1 GB' : '100 MB'} (VmHWM)`, '<= 1.2x',
  (p) => `${ba(p, mb, (B, i) => B.colour[i].ms / B.launcher[i].ms, 2, 'x')} (${ba(p, mb, (B, i) => B.colour[i].hwmKb / 1024, 0)} MB)`,
  metAll((p) => afterMed(p, mb, (B, i) => B.colour[i].ms / B.launcher[i].ms) <= 1.2));
if (has('stderr')) {
  for (const mb of [100, 1000]) row(`both streams: standard output's time vs alone, ${mb === 1000 ? '1 GB' : '100 MB'} (standard error's MB/s)`, '<= 1.2x',
    (p) => `${ba(p, mb, (B, i) => B.stderr[i].ms / B.launcher[i].ms, 2, 'x')} (${ba(p, mb, (B, i) => mb * 1e3 / B.stderr[i].errMs, 0)})`,
    metAll((p) => afterMed(p, mb, (B, i) => B.stderr[i].ms / B.launcher[i].ms) <= 1.2));
  row('standard error\'s CPU per MB vs the output view\'s, 1 GB', 'the same',
    (p) => `${ba(p, 1000, (B, i) => (B.stderr[i].cpuMs - B.launcher[i].cpuMs) / 1000, 2)} vs ${ba(p, 1000, (B, i) => B.launcher[i].cpuMs / 1000, 2)} ms`);
}
if (has('errors')) for (const mb of [100, 1000]) row(`the Errors pane in front, standard error alone: time vs the output view's, ${mb === 1000 ? '1 GB' : '100 MB'} (pane MB/s)`, 'the same',
  (p) => `${ba(p, mb, (B, i) => B.errors[i].ms / B.launcher[i].ms, 2, 'x')} (${ba(p, mb, (B, i) => mb * 1e3 / B.errors[i].ms, 0)})`);
if (has('a11y')) {
  for (const mb of [100, 1000]) row(`accessibility bus + listener vs without, ${mb === 1000 ? '1 GB' : '100 MB'}`, '<= 1.2x',
    (p) => ba(p, mb, (B, i) => B.a11y[i].ms / B.launcher[i].ms, 2, 'x'),
    metAll((p) => afterMed(p, mb, (B, i) => B.a11y[i].ms / B.launcher[i].ms) <= 1.2));
  row('the same: lag / stall worst, 1 GB (medians)', '<= 20 / 33 ms', (p) => `${ba(p, 1000, (B, i) => B.a11y[i].lagMs, 1)} / ${ba(p, 1000, (B, i) => B.a11y[i].worst, 1)} ms`);
  row('the same: VmHWM after 1 GB, with the bus vs without', '-', (p) => `${ba(p, 1000, (B, i) => B.a11y[i].hwmKb / 1024, 0)} vs ${ba(p, 1000, (B, i) => B.launcher[i].hwmKb / 1024, 0)} MB`);
}
const S = (p) => data[p].startup;
const sper = (p, b, fn) => { const d = S(p); const m = d.raw.minimal; return d.raw.builds[b].runs.map((r, i) => (r && m[i] ? fn(r, m[i]) : NaN)); };
const sba = (p, fn, k, u = '') => `${c(sper(p, 1, fn), k, u)} → ${c(sper(p, 0, fn), k, u)}`;
if (phases.some((p) => S(p))) {
  const sl = (p) => `${Math.min(...S(p).loads).toFixed(1)}-${Math.max(...S(p).loads).toFixed(1)}`;
  row('start-up vs minimal QMainWindow, per round (launcher ms; load average)', '<= 1.1x',
    (p) => `${sba(p, (a, m) => a.startupMs / m.startupMs, 2, 'x')} (${med(sper(p, 1, (a) => a.startupMs)).toFixed(0)} → ${med(sper(p, 0, (a) => a.startupMs)).toFixed(0)} vs ${med(S(p).raw.minimal.filter(Boolean).map((m) => m.startupMs)).toFixed(0)} ms; load ${sl(p)})`,
    metAll((p) => med(sper(p, 0, (a, m) => a.startupMs / m.startupMs)) <= 1.1));
  row('idle resident vs minimal window', '<= +3 MB', (p) => `+${sba(p, (a, m) => (a.rssKb - m.rssKb) / 1024, 1, ' MB').replace('→ ', '→ +')}`,
    metAll((p) => med(sper(p, 0, (a, m) => (a.rssKb - m.rssKb) / 1024)) <= 3));
  row('quit line to launcher gone (to server gone / then, medians)', '<= 5 ms',
    (p) => `${sba(p, (a) => a.lineToExitMs, 1, ' ms')} (${med(sper(p, 1, (a) => a.lineToServerGoneMs)).toFixed(1)} / ${med(sper(p, 1, (a) => a.serverGoneToExitMs)).toFixed(1)} → ${med(sper(p, 0, (a) => a.lineToServerGoneMs)).toFixed(1)} / ${med(sper(p, 0, (a) => a.serverGoneToExitMs)).toFixed(1)})`,
    metAll((p) => med(sper(p, 0, (a) => a.lineToExitMs)) <= 5));
}
console.log('| row | loaded: before → after | quiet: before → after | goal | met? |\n|---|---|---|---|---|');
console.log(rows.join('\n'));
for (const p of phases) { const v = data[p].loads.filter(Number.isFinite); if (v.length) console.log(`(${p}: load average ${Math.min(...v).toFixed(1)}-${Math.max(...v).toFixed(1)})`); }
