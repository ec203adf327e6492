// The status view during engine runs: the real QuillonMedia fed with RTP,
// engines that fail, and fake engines (bash scripts that write chosen status
// lines through the real runner, monitor and health view). Also the narrow
// layout, with screenshots kept as artifacts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import {
  ARTIFACTS, launchBrowser, openPage, policyViolations, startHost, text, until,
} from './harness.mjs';

const DEFAULT_ROUTE = {
  input: { address: '127.0.0.1', port: 5004, interface: '', format: 'l24', rate: 48000, channels: 2, pt: 96 },
  output: { address: '127.0.0.1', port: 5006, interface: '', format: 'am824', rate: 48000, channels: 2, pt: 97 },
  input_b: null, output_b: null, timing: null, frames: 48, map: [1, 2], restore: false,
};

// A bash engine that says it is ready, then runs `body` (which defines
// `line` and may define `final`) once per `interval` seconds until its
// standard input ends, as the real engine does.
function fakeEngine(body, interval = 0.3) {
  return `#!/bin/bash
dir=$(dirname "$0")
printf '%s\\n' '{"event":"ready","input_address":"127.0.0.1","input_port":5004,"output_address":"127.0.0.1","output_port":5006,"output_ssrc":1,"redundant_input":false,"redundant_output":false,"pcm_rate":48000}'
echo ready >&2
final() { :; }
${body}
i=1
while :; do
  line
  i=$((i + 1))
  read -r -t ${interval} _
  [ $? -eq 1 ] && break
done
final
exit 0
`;
}

const listFor = (page, id) => page.locator(`#${id} > li`).evaluateAll((items) => items.map((li) => li.textContent));

// A loopback port that is free now, and a socket that drains what the engine sends.
async function udpSink() {
  const socket = dgram.createSocket('udp4');
  socket.on('message', () => {});
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  return socket;
}
async function freePort() {
  const socket = await udpSink();
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

describe('status view during runs', () => {
  let browser;
  const cleanup = [];

  before(async () => {
    browser = await launchBrowser();
    await mkdir(ARTIFACTS, { recursive: true });
  });
  after(async () => {
    for (const step of cleanup.reverse()) await step();
    await browser?.close();
  });

  async function setUp(hostOptions, pageOptions) {
    const host = await startHost(hostOptions);
    cleanup.push(() => host.close());
    const opened = await openPage(browser, host, pageOptions);
    cleanup.push(() => opened.context.close());
    await until(async () => (await text(opened.page, 'connection')) === 'Native Quillon connected');
    return { host, ...opened };
  }

  async function configure(host, page, route) {
    const reply = JSON.parse(await host.invoke('bridge_configure', { route }));
    assert.ok(reply.ok, JSON.stringify(reply));
    await until(async () => (await text(page, 'draft-state')) === 'Route saved');
  }

  async function startBridge(page) {
    await page.click('#start');
    await until(async () => (await text(page, 'action-status')) === 'Start requested. Check engine status.');
  }

  test('live run on the real engine with RTP', async () => {
    const { host, page } = await setUp();
    const inputPort = await freePort();
    const sink = await udpSink();
    cleanup.push(() => new Promise((resolve) => sink.close(resolve)));

    // Three L24 channels in, the same three out, edited in the page.
    await page.selectOption('#direction', 'pcm-to-pcm');
    const input = page.locator('#legs .stream').nth(0);
    const output = page.locator('#legs .stream').nth(1);
    await input.locator('input[name="port"]').fill(String(inputPort));
    await input.locator('input[name="channels"]').fill('3');
    await input.locator('input[name="channels"]').dispatchEvent('change');
    await output.locator('input[name="port"]').fill(String(sink.address().port));
    await page.fill('#output-channels', '3');
    await page.locator('#output-channels').dispatchEvent('change');
    await page.click('#reset-map');
    await page.click('#save');
    await until(async () => (await text(page, 'action-status')) === 'Route saved.');
    assert.equal(await text(page, 'input-summary'), 'L24 · 3 ch');
    assert.equal(await text(page, 'input-note'), `127.0.0.1:${inputPort} · PT 96`);
    assert.equal(await text(page, 'profile-summary'), '48 → 48 kHz');
    assert.equal(await text(page, 'profile-note'), '1 ms · Same-rate conversion');

    await startBridge(page);
    await until(async () => (await text(page, 'engine')) === 'Running', 15_000);
    assert.equal(await text(page, 'engine-note'), 'Audio engine ready.');
    assert.equal(await page.locator('#stop').isDisabled(), false);
    assert.equal(await page.locator('#start').isDisabled(), true);
    assert.equal(await page.locator('#configuration').evaluate((el) => el.disabled), true);

    // Full scale (the most negative sample), silence, and -60 dBFS.
    await host.sendRtp({ port: inputPort, format: 'l24', samples: [-8388608, 0, 8388], packets: 8000, pt: 96 });
    await until(async () => (await text(page, 'live-route')) === 'Forwarding RTP', 15_000);
    // About 1,000 pkt/s once a whole rate window lies inside the sending.
    const rate = async (id) => {
      const shown = await text(page, id);
      const value = Number(shown.replace(/[^\d]/g, ''));
      return /^(\d,\d{3}|\d{3}) pkt\/s$/.test(shown) && value >= 900 && value <= 1100 && shown;
    };
    await until(() => rate('live-rx'), 10_000);
    await until(() => rate('live-tx'), 10_000);

    const meters = await page.locator('#audio-meter-grid .meter-box').evaluateAll((boxes) => boxes.map((box) => ({
      title: box.querySelector('h3').textContent,
      rows: [...box.querySelectorAll('.meter-row')].map((row) => ({
        label: row.querySelector('.meter-label').textContent,
        name: row.querySelector('progress').getAttribute('aria-label'),
        bar: row.querySelector('progress').value,
        max: row.querySelector('progress').max,
        text: row.querySelector('.meter-text').textContent,
        fullScale: row.querySelector('.meter-text').classList.contains('meter-full-scale'),
      })),
    })));
    const expectedRows = (side) => [
      { label: 'Ch 1', name: `${side} channel 1 signal level`, bar: 60, max: 60, text: '0.0 dBFS · Hold 0.0 · FS', fullScale: true },
      { label: 'Ch 2', name: `${side} channel 2 signal level`, bar: 0, max: 60, text: '\u2212\u221e dBFS · Hold \u2212\u221e', fullScale: false },
      { label: 'Ch 3', name: `${side} channel 3 signal level`, bar: 0, max: 60, text: '-60.0 dBFS · Hold -60.0', fullScale: false },
    ];
    assert.deepEqual(meters, [
      { title: 'Input channels', rows: expectedRows('input') },
      { title: 'Output channels', rows: expectedRows('output') },
    ]);
    assert.equal(await page.locator('.meter-full-scale').first().evaluate((el) => getComputedStyle(el).color), 'rgb(168, 35, 50)');
    assert.equal(await text(page, 'health-note'), 'Counters from the current process.');

    await page.click('#stop');
    await until(async () => (await text(page, 'engine')) === 'Stopped', 15_000);
    const events = await listFor(page, 'events');
    assert.match(events[0], /Bridge stopped\.$/);
    assert.ok(events.some((e) => e.endsWith('Bridge media engine ready.')));
    assert.equal(await text(page, 'health-note'), 'Last reported counters; not live.');
    assert.equal(await text(page, 'live-route'), 'Stopped');
    assert.equal(await text(page, 'live-rx'), '—');
    const received = await page.locator('#counters dd').first().textContent();
    assert.match(received, /^\d{1,3}(,\d{3})+$|^\d{1,3}$/);
    assert.ok(Number(received.replace(/,/g, '')) > 1000, received);
    assert.deepEqual(await policyViolations(page), []);
  });

  test('failed runs: a missing engine, and an error line holding markup', async () => {
    const rows = [
      { name: 'missing engine', host: { engine: '/nonexistent/QuillonMedia' } },
      {
        name: 'markup on standard error',
        host: { fakeEngine: '#!/bin/bash\necho \'<img src=x onerror="window.__pwned=1"><b>Input</b> refused & closed\' >&2\nexit 3\n' },
        sentence: '<img src=x onerror="window.__pwned=1"><b>Input</b> refused & closed',
      },
    ];
    for (const row of rows) {
      const { host, page } = await setUp(row.host);
      await configure(host, page, DEFAULT_ROUTE);
      await startBridge(page);
      await until(async () => (await text(page, 'engine')) === 'Failed', 15_000);
      const snapshot = await host.snapshot();
      assert.equal(snapshot.state, 'failed', row.name);
      assert.ok(typeof snapshot.error === 'string' && snapshot.error.length > 0, row.name);
      if (row.sentence) assert.equal(snapshot.error, row.sentence);
      assert.equal(await text(page, 'engine-note'), snapshot.error, row.name);
      assert.equal(await text(page, 'live-route'), 'Error', row.name);
      assert.equal(await page.locator('#live-route').evaluate((el) => el.classList.contains('error')), true);
      assert.deepEqual(await listFor(page, 'live-alerts'), [snapshot.error], row.name);
      const first = page.locator('#events > li').first();
      assert.equal(await first.evaluate((li) => li.className), 'timeline-warning', row.name);
      assert.equal(await first.locator('.timeline-message').textContent(), snapshot.error, row.name);
      // Host texts stay text: no element from them, no handler run.
      const created = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        bold: document.querySelectorAll('main b').length,
        pwned: window.__pwned ?? null,
      }));
      assert.deepEqual(created, { images: 1, bold: 0, pwned: null }, row.name);
      assert.equal(await page.locator('#start').isDisabled(), false, `${row.name}: may start again`);
    }
  });

  test('redundancy: texts, short forms and error style, with per-path counters', async () => {
    const { host, page } = await setUp({
      fakeEngine: fakeEngine(`
line() {
  set -- $(cat "$dir/mode")
  n=$((i * 300))
  printf '{"event":"stats","received":%d,"sent":%d,"rejected":0,"send_errors":0,"unqualified":0,"missing":0,"source_resets":0,"src_underruns":0,"src_faults":0,"src_pressure_events":0,"src_pressure_dropped":0,"valid_input":%d,"input_peak":[4096,0],"output_peak":[4096,0],"ptp_egress":"disabled","ptp_observer":"disabled","rx_a":{"packets":%d,"accepted":%d,"duplicates":0,"invalid":0,"late":0,"active":%s},"rx_b":{"packets":12345,"accepted":12000,"duplicates":345,"invalid":0,"late":0,"active":%s},"merge_mismatches":0,"merge_sequence_rejects":0,"both_inputs_down":%s,"tx_a":{"sent":%d,"send_errors":0},"tx_b":null,"final":false}\\n' $n $n $n $n $n $1 $2 $3 $n
}`),
    });
    const modeFile = path.join(host.dir, 'mode');
    await writeFile(modeFile, 'false false false\n');
    await configure(host, page, { ...DEFAULT_ROUTE, input_b: { address: '127.0.0.1', port: 5008, interface: '' } });
    assert.equal(await text(page, 'redundancy-health'), 'Redundant input configured; not active.');
    assert.equal(await text(page, 'input-note'), 'A 127.0.0.1:5004 · B 127.0.0.1:5008 · PT 96');
    await startBridge(page);
    await until(async () => (await text(page, 'live-route')).startsWith('Forwarding RTP'), 15_000);

    const rows = [
      { mode: 'false false false', text: 'Waiting for qualified input packets on both paths.', live: 'Forwarding RTP', error: false },
      { mode: 'true true false', text: 'Both redundant input paths are receiving.', live: 'Forwarding RTP · A/B active', error: false },
      { mode: 'false true false', text: 'Input redundancy degraded: path A is not receiving.', live: 'Forwarding RTP · A inactive', error: true },
      { mode: 'true false false', text: 'Input redundancy degraded: path B is not receiving.', live: 'Forwarding RTP · B inactive', error: true },
      { mode: 'false false true', text: 'Both redundant input paths are down.', live: 'Forwarding RTP · A/B down', error: true },
    ];
    for (const row of rows) {
      await writeFile(modeFile, `${row.mode}\n`);
      await until(async () => (await text(page, 'redundancy-health')) === row.text, 10_000);
      await until(async () => (await text(page, 'live-route')) === row.live, 10_000);
      assert.equal(await page.locator('#redundancy-health').evaluate((el) => el.classList.contains('error')), row.error, row.mode);
    }
    assert.ok((await listFor(page, 'live-alerts')).includes('Both redundant inputs are down.'));

    const panels = () => page.locator('#path-counters .path-panel').evaluateAll((sections) => sections.map((s) => [
      s.querySelector('h4').textContent,
      ...[...s.querySelectorAll('dl > div')].map((d) => `${d.querySelector('dt').textContent}=${d.querySelector('dd').textContent}`),
    ]));
    const running = await panels();
    assert.deepEqual(running.map((p) => p[0]), ['Input A', 'Input B', 'Output A']);
    // Fields in the order the snapshot holds them (its objects' keys sorted).
    assert.deepEqual(running[1], ['Input B', 'Accepted packets=12,000', 'Receiving=No', 'Duplicates=345',
      'Invalid=0', 'Late=0', 'Observed packets=12,345']);
    assert.equal(running[2].length, 3);
    assert.equal(running[2][1], 'Send errors=0');
    assert.match(running[2][2], /^Packets sent=\d{1,3}(,\d{3})*$/);

    // Screenshots of a busy page at the window's own size and a narrow one.
    for (const width of [1240, 600]) {
      await page.setViewportSize({ width, height: 940 });
      await page.screenshot({ path: path.join(ARTIFACTS, `page-${width}.png`), fullPage: true });
    }

    await page.click('#stop');
    await until(async () => (await text(page, 'engine')) === 'Stopped', 15_000);
    assert.equal(await text(page, 'redundancy-health'), 'Redundant input configured; not active.');
    assert.equal((await panels())[1][2], 'Receiving=—');
  });

  test('repack health lists inputs, paths and outputs', async () => {
    const { host, page } = await setUp({
      fakeEngine: fakeEngine(`
line() {
  n=$((i * 1000))
  printf '{"event":"stats","received":%d,"sent":%d,"rejected":1,"missing":2,"output_peak":[8388608,0,0,0,0,0,0,0],"inputs":[{"accepted":%d,"missing":2,"rejected":1,"legs":[{"received":%d,"duplicates":0,"rejected":1,"active":true},{"received":7,"duplicates":3,"rejected":0,"active":false}]},{"accepted":5,"missing":0,"rejected":0,"legs":[]},{"accepted":6},{}],"outputs":[{"sent":%d,"send_errors":0},{"sent":%d,"send_errors":4}],"final":false}\\n' $n $n $n $n $n $n
}`),
    });
    const stereo = (port, pt) => ({ address: '127.0.0.1', port, interface: '', format: 'l24', rate: 48000, channels: 2, pt });
    await configure(host, page, {
      input: { ...stereo(5010, 96), path_b: { address: '127.0.0.1', port: 5020, interface: '' } },
      output: { ...stereo(5030, 100), channels: 8 },
      frames: 48,
      map: [1, 2, 3, 4, 5, 6, 7, 8],
      mode: 'repack_pcm',
      repack_inputs: [stereo(5012, 97), stereo(5014, 98), stereo(5016, 99)],
      restore: false,
    });
    assert.equal(await text(page, 'input-summary'), 'L24 · 4 × stereo');
    assert.equal(await text(page, 'input-note'), '1 of 4 inputs with a redundant B path');
    assert.equal(await page.locator('#repack-health').isHidden(), true);
    await startBridge(page);
    await until(async () => (await text(page, 'engine')) === 'Running', 15_000);
    await until(async () => (await listFor(page, 'repack-health')).length === 6);
    const items = await page.locator('#repack-health > li').evaluateAll((lis) => lis.map((li) => ({
      own: li.firstChild.textContent,
      legs: [...li.querySelectorAll('ul > li')].map((leg) => leg.textContent),
    })));
    assert.match(items[0].own, /^Input 1: \d+ accepted · 2 missing · 1 rejected$/);
    assert.equal(items[0].legs.length, 2);
    assert.match(items[0].legs[0], /^Path A: \d+ received · 0 duplicates · 1 rejected · Active$/);
    assert.equal(items[0].legs[1], 'Path B: 7 received · 3 duplicates · 0 rejected · No recent packets');
    assert.deepEqual(items.slice(1, 4), [
      { own: 'Input 2: 5 accepted · 0 missing · 0 rejected', legs: [] },
      { own: 'Input 3: 6 accepted · — missing · — rejected', legs: [] },
      { own: 'Input 4: — accepted · — missing · — rejected', legs: [] },
    ]);
    assert.match(items[4].own, /^Output A: \d+ sent · 0 send errors$/);
    assert.match(items[5].own, /^Output B: \d+ sent · 4 send errors$/);

    // A repack route reports no input meters; its eight outputs are metered.
    const boxes = await page.locator('#audio-meter-grid .meter-box').evaluateAll((all) => all.map((box) => [
      box.querySelector('p')?.textContent ?? null, box.querySelectorAll('.meter-row').length]));
    assert.deepEqual(boxes, [['Per-channel input meters are not reported in repack mode.', 0], [null, 8]]);

    await page.click('#stop');
    await until(async () => (await text(page, 'engine')) === 'Stopped', 15_000);
    // Path activity is only claimed while the run is going.
    const legs = await page.locator('#repack-health > li').first().locator('ul > li').allTextContents();
    assert.equal(legs[1], 'Path B: 7 received · 3 duplicates · 0 rejected');
  });

  test('a full timeline shows 32 entries, newest first', async () => {
    // Output that starts and stops on alternate lines: one activity entry per line.
    const { host, page } = await setUp({
      fakeEngine: fakeEngine(`
line() {
  [ $i -gt 45 ] && return
  s=$(( (i / 2) * 100 ))
  printf '{"event":"stats","received":%d,"sent":%d,"valid_input":%d,"final":false}\\n' $((i * 100)) $s $((i * 100))
}`, 0.1),
    });
    await configure(host, page, DEFAULT_ROUTE);
    await startBridge(page);
    await until(async () => (await host.snapshot()).timeline.length === 32, 20_000);
    await page.click('#stop');
    await until(async () => (await text(page, 'engine')) === 'Stopped', 15_000);
    const { timeline } = await host.snapshot();
    assert.equal(timeline.length, 32);
    assert.equal(timeline.at(-1).message, 'Bridge stopped.');
    await until(async () => (await page.locator('#events > li').first().textContent()).endsWith('Bridge stopped.'));
    const shown = await page.locator('#events > li').evaluateAll((items) => items.map((li) => ({
      warning: li.classList.contains('timeline-warning'),
      time: li.querySelector('time').textContent,
      instant: li.querySelector('time').dateTime,
      message: li.querySelector('.timeline-message').textContent,
    })));
    const expected = timeline.slice().reverse().map((entry) => ({
      warning: entry.level === 'warning',
      time: new Date(entry.at).toLocaleTimeString('en-US', { timeZone: 'UTC' }),
      instant: new Date(entry.at).toISOString(),
      message: entry.message,
    }));
    assert.deepEqual(shown, expected);
    assert.ok(expected.some((e) => e.warning) && expected.some((e) => !e.warning));
  });

  test('stats without counter keys', async () => {
    const { host, page } = await setUp({
      fakeEngine: fakeEngine(`line() { printf '{"event":"stats","final":false}\\n'; }`),
    });
    await configure(host, page, DEFAULT_ROUTE);
    await startBridge(page);
    await until(async () => (await text(page, 'engine')) === 'Running', 15_000);
    await until(async () => (await host.snapshot()).stats !== null);
    await page.waitForTimeout(1500);
    assert.equal(await text(page, 'health-note'), 'No runtime statistics yet.');
    const counters = await page.locator('#counters > div').evaluateAll((items) =>
      items.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]));
    assert.deepEqual(counters.map(([label]) => label), [
      'Received packets', 'Sent packets', 'Rejected packets', 'Send errors', 'Packets held pending qualification',
      'Missing packets', 'Merge mismatches', 'Merge sequence rejects', 'Resampler underruns', 'Resampler faults',
      'Resampler queue overloads', 'Packets dropped during resampler overload',
    ]);
    assert.deepEqual(counters.map(([, value]) => value), Array(12).fill('—'));
    // Absent counters read 0 in the health view: live, and nothing arrives.
    assert.equal(await text(page, 'live-route'), 'No RTP');
    assert.deepEqual(await page.locator('#audio-meter-grid .meter-text').allTextContents(), Array(4).fill('No samples'));
  });

  test('below 700 px nothing overflows sideways', async () => {
    const { host, page } = await setUp();
    await configure(host, page, { ...DEFAULT_ROUTE, input_b: { address: '127.0.0.1', port: 5008, interface: '' } });
    await page.selectOption('#direction', 'repack-pcm-matrix');
    await page.click('#matrix-add');
    await page.check('#matrix-mix');
    for (const width of [699, 600, 539, 360]) {
      await page.setViewportSize({ width, height: 800 });
      const layout = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const $ = (id) => document.getElementById(id);
        const boxes = document.querySelectorAll('#audio-meter-grid .meter-box');
        const tooWide = [...document.querySelectorAll('body *')]
          .filter((el) => el.getClientRects().length && box(el).right > document.documentElement.clientWidth + 0.5)
          .map((el) => el.id || el.className || el.tagName);
        return {
          scroll: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
          tooWide: tooWide.slice(0, 5),
          // One column: each rate stands over its own meters.
          order: [box($('rx-rate')).top < box(boxes[0]).top, box(boxes[0]).top < box($('tx-rate')).top,
            box($('tx-rate')).top < box(boxes[1]).top],
          stripColumns: getComputedStyle(document.querySelector('.route-strip')).gridTemplateColumns.split(' ').length,
          counterColumns: getComputedStyle($('counters')).gridTemplateColumns.split(' ').length,
        };
      });
      assert.deepEqual(layout, { scroll: true, tooWide: [], order: [true, true, true], stripColumns: 2, counterColumns: 2 },
        `${width} px`);
    }
  });
});
