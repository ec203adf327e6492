// The page's layout before the host answers, the command loop (polling,
// saving, guards, overlap) and what each kind of host failure shows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  deferred, launchBrowser, openPage, policyViolations, startHost, text, until,
} from './harness.mjs';

const connected = (page) => until(async () => (await text(page, 'connection')) === 'Native Quillon connected');
const isError = (page, id) => page.locator(`#${id}`).evaluate((el) => el.classList.contains('error'));
const disabled = (page) => page.evaluate(() =>
  ['configuration', 'save', 'start', 'stop'].map((id) => document.getElementById(id).disabled
    || Boolean(document.getElementById(id).closest('fieldset:disabled'))));

describe('layout and command loop', () => {
  let browser;
  let host;
  const contexts = [];

  before(async () => {
    browser = await launchBrowser();
    host = await startHost();
  });
  after(async () => {
    for (const context of contexts) await context.close();
    await browser?.close();
    await host?.close();
  });

  async function open(options) {
    const opened = await openPage(browser, host, options);
    contexts.push(opened.context);
    return opened;
  }

  test('before the first answer the page shows its initial texts, all disabled', async () => {
    const firstPoll = deferred();
    const { page, link } = await open({ clock: true });
    // The first poll stays unanswered while the page is examined.
    link.intercept(() => firstPoll.promise);
    const before = link.calls.length;
    await page.reload();
    await until(() => link.calls.length > before);
    const initial = [
      ['connection', 'Connecting'], ['engine', 'Unknown'], ['engine-note', 'Checking local service.'],
      ['input-summary', '—'], ['input-note', 'No confirmed route.'],
      ['output-summary', '—'], ['output-note', 'No confirmed route.'],
      ['profile-summary', '—'], ['profile-note', 'No confirmed route.'],
      ['live-heading', 'Live route'], ['live-route', 'Waiting for controller.'], ['live-alerts', ''],
      ['rx-rate', 'RTP input —'], ['tx-rate', 'RTP output —'], ['live-rx', '—'], ['live-tx', '—'],
      ['audio-meter-grid', ''], ['lifecycle-note', 'Quitting the app stops audio processing.'],
      ['action-status', ''], ['format-note', ''], ['draft-profile', ''], ['draft-state', ''],
      ['timing-note', 'PTP output timing is unavailable on macOS. The app sends untimed RTP.'],
      ['matrix-mix-help', 'Add the source channels for each output and give each a linear gain. For example, use 0.5 for each of two sources to average them. Use a negative gain to invert a source, or remove all sources to mute the output. Mixing uses at most 64 source channels and one output stream, with optional path B.'],
      ['map-fields', ''], ['health-note', 'No runtime statistics yet.'], ['counters', ''],
      ['redundancy-health', ''], ['path-counters', ''], ['events', 'No events reported.'],
      ['alert-delivery-note', 'Confirm playback at the receiver. Alerts appear in the event timeline.'],
      ['start', 'Start bridge'], ['stop', 'Stop bridge'], ['save', 'Save route'],
      ['reset-map', 'Match channel numbers'], ['matrix-add', 'Add input stream'],
      ['matrix-remove', 'Remove last input'], ['matrix-output-add', 'Add output stream'],
      ['matrix-output-remove', 'Remove last output'],
    ];
    for (const [id, expected] of initial) assert.equal(await text(page, id), expected, id);
    const fixed = await page.evaluate(() => ({
      title: document.title,
      heading: document.querySelector('h1').textContent,
      footer: document.querySelector('footer').textContent,
      skip: document.querySelector('.skip-link').textContent,
      nav: [...document.querySelectorAll('nav a')].map((a) => `${a.textContent}>${a.getAttribute('href')}`),
      navName: document.querySelector('nav').getAttribute('aria-label'),
      directions: [...document.querySelectorAll('#direction option')].map((o) => `${o.value}:${o.textContent}`),
      encodings: [...document.querySelectorAll('#pcm-format option')].map((o) => `${o.value}:${o.textContent}`),
      rates: [...document.querySelectorAll('#pcm-rate option')].map((o) => `${o.value}:${o.textContent}`),
      frames: [...document.querySelectorAll('#matrix-frames option')].map((o) => `${o.value}:${o.textContent}`),
      hidden: ['pcm-output-format-control', 'pcm-output-rate-control', 'format-note', 'matrix-inputs',
        'repack-inputs', 'repack-secondary-legs', 'matrix-secondary-output', 'matrix-outputs',
        'matrix-mix-controls', 'matrix-mix-help', 'repack-health'].filter((id) => !document.getElementById(id).hidden),
      legends: [...document.querySelectorAll('#route-form legend')].map((l) => l.textContent),
    }));
    assert.deepEqual(fixed, {
      title: 'Kestova ST 2110-30/31 Quillon & Channel Processor',
      heading: 'ST 2110-30/31 Quillon & Channel Processor',
      footer: 'Kestova · AES3 over IP / AES67 & ST 2110 PCM',
      skip: 'Skip to overview',
      nav: ['Overview>#overview', 'Configuration>#configuration', 'Channel map>#mapping', 'Health>#health'],
      navName: 'Bridge controls',
      directions: [
        'pcm-to-aes3:AES67 / ST 2110-30 → AES3 over IP', 'aes3-to-pcm:AES3 over IP → AES67 / ST 2110-30',
        'pcm-to-pcm:AES67 / ST 2110-30 → AES67 / ST 2110-30', 'aes3-to-aes3:ST 2110-31 → ST 2110-31 · linear PCM',
        'repack-pcm:Combine four AES67 / ST 2110-30 stereo streams', 'repack-pcm-matrix:Repack PCM channels · Advanced',
      ],
      encodings: ['l24:L24 · 24-bit PCM', 'l16:L16 · 16-bit PCM'],
      rates: ['48000:48 kHz', '96000:96 kHz'],
      frames: ['6:125 µs', '12:250 µs', '48:1 ms'],
      hidden: [],
      legends: ['Route configuration', 'PCM input streams', 'Additional stereo inputs', 'Redundant paths',
        'Input B settings', 'Output B settings', 'Input 1 B settings', 'Input 2 B settings', 'Input 3 B settings',
        'Input 4 B settings', 'Output B settings', 'Output B settings', 'Output timing', 'Channel map',
        'Additional output streams', 'Mixing'],
    });
    assert.deepEqual(await disabled(page), [true, true, true, true]);
    assert.deepEqual(await policyViolations(page), []);
    firstPoll.resolve(await host.invoke('bridge_state', {}));
    await connected(page);
  });

  test('without an invoke function the page stays offline and keeps polling', async () => {
    const { page } = await open({ shim: false, clock: true });
    await until(async () => (await text(page, 'connection')) === 'Native Quillon offline');
    // Count the polls by the timers they leave behind.
    await page.evaluate(() => {
      window.__pollDelays = [];
      const original = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) {
        window.__pollDelays.push(ms);
        return original.call(this, fn, ms, ...rest);
      };
    });
    await page.clock.runFor(1250 * 4);
    assert.deepEqual(await page.evaluate(() => window.__pollDelays), [1250, 1250, 1250, 1250]);
    const shown = [
      ['connection', 'Native Quillon offline'], ['engine', 'Unknown'], ['engine-note', 'Runtime state unavailable.'],
      ['live-route', 'Controller offline'], ['health-note', 'Controller unavailable; bridge health is unknown.'],
      ['draft-state', 'No saved route'],
    ];
    for (const [id, expected] of shown) assert.equal(await text(page, id), expected, id);
    assert.equal(await page.locator('#connection').evaluate((el) => el.classList.contains('online')), false);
    assert.deepEqual(await disabled(page), [true, true, true, true]);
    await page.evaluate(() => {
      window.__marker = 'kept';
      document.getElementById('route-form').requestSubmit();
      document.getElementById('start').click();
    });
    assert.equal(await page.evaluate(() => window.__marker), 'kept');
    assert.equal(await text(page, 'action-status'), '');
  });

  test('saving every route shape through the real library', async () => {
    // A host of its own: the routes saved here stay out of the other tests.
    const shapesHost = await startHost();
    const opened = await openPage(browser, shapesHost);
    contexts.push(opened.context);
    const { page, link } = opened;
    await connected(page);
    const stream = (n) => page.locator(`#legs .stream`).nth(n);
    const shapes = [
      {
        name: 'conversion with input B',
        setUp: async () => {
          await page.selectOption('#direction', 'pcm-to-aes3');
          await page.check('#secondary-legs input[name="enable"] >> nth=0');
          await page.fill('#secondary-legs fieldset >> nth=0 >> input[name="address"]', '127.0.0.1');
          await page.fill('#secondary-legs fieldset >> nth=0 >> input[name="port"]', '5008');
        },
        sent: {
          input: { address: '127.0.0.1', port: 5004, interface: '', format: 'l24', rate: 48000, channels: 2, pt: 96 },
          output: { address: '127.0.0.1', port: 5006, interface: '', format: 'am824', rate: 48000, channels: 2, pt: 97 },
          input_b: { address: '127.0.0.1', port: 5008, interface: '' },
          output_b: null,
          timing: null,
          frames: 48,
          map: [1, 2],
          restore: false,
        },
      },
      {
        name: 'PCM to PCM with rate conversion',
        setUp: async () => {
          await page.selectOption('#direction', 'pcm-to-pcm');
          await page.uncheck('#secondary-legs input[name="enable"] >> nth=0');
          await page.selectOption('#pcm-format', 'l16');
          await page.selectOption('#pcm-rate', '96000');
          await page.selectOption('#pcm-output-format', 'l24');
          await page.selectOption('#pcm-output-rate', '48000');
          await page.locator('#map-fields select').first().selectOption('2');
          await page.locator('#map-fields select').nth(1).selectOption('1');
          await page.check('#restore');
        },
        sent: {
          input: { address: '127.0.0.1', port: 5004, interface: '', format: 'l16', rate: 96000, channels: 2, pt: 96 },
          output: { address: '127.0.0.1', port: 5006, interface: '', format: 'l24', rate: 48000, channels: 2, pt: 97 },
          input_b: null,
          output_b: null,
          timing: null,
          frames: 48,
          map: [2, 1],
          restore: true,
        },
      },
      {
        name: 'classic repack with a B path on input 2',
        setUp: async () => {
          await page.selectOption('#direction', 'repack-pcm');
          await page.check('#repack-secondary-legs input[name="enable"] >> nth=1');
          await page.fill('#repack-secondary-legs fieldset >> nth=1 >> input[name="address"]', '127.0.0.1');
          await page.fill('#repack-secondary-legs fieldset >> nth=1 >> input[name="port"]', '5022');
        },
        check: (sent) => {
          assert.equal(sent.mode, 'repack_pcm');
          assert.equal(sent.frames, 48);
          assert.deepEqual(sent.map, [1, 2, 3, 4, 5, 6, 7, 8]);
          assert.deepEqual([sent.input.channels, sent.output.channels], [2, 8]);
          assert.deepEqual(sent.repack_inputs.map((s) => [s.port, s.pt, s.channels, s.path_b ?? null]), [
            [5012, 97, 2, { address: '127.0.0.1', port: 5022, interface: '' }], [5014, 98, 2, null], [5016, 99, 2, null],
          ]);
        },
      },
      {
        name: 'matrix with two inputs and two outputs',
        setUp: async () => {
          await page.selectOption('#direction', 'repack-pcm-matrix');
          await page.selectOption('#matrix-frames', '12');
          await page.fill('#output-channels', '2');
          await page.locator('#output-channels').dispatchEvent('change');
          await page.click('#matrix-add');
          await page.click('#matrix-output-add');
          await page.click('#reset-map');
          const second = page.locator('#matrix-legs .stream').nth(1);
          await second.locator('input[name="enable"]').check();
          await second.locator('fieldset input[name="address"]').fill('127.0.0.1');
          await second.locator('fieldset input[name="port"]').fill('5204');
          await page.locator('#map-fields input').nth(3).fill('1');
        },
        check: (sent) => {
          assert.equal(sent.mode, 'repack_pcm_matrix');
          assert.equal(sent.frames, 12);
          assert.deepEqual(sent.map, [1, 2, 3, 1]);
          assert.deepEqual([sent.input.port, sent.repack_inputs.map((s) => s.port)], [5102, [5104]]);
          assert.deepEqual(sent.repack_inputs[0].path_b, { address: '127.0.0.1', port: 5204, interface: '' });
          assert.deepEqual(sent.additional_outputs.map((s) => [s.port, s.pt, s.channels]), [[5304, 97, 2]]);
          assert.equal('mix' in sent, false);
        },
      },
      {
        name: 'matrix mix',
        setUp: async () => {
          await page.selectOption('#direction', 'repack-pcm-matrix');
          await page.click('#matrix-remove');
          await page.click('#matrix-output-remove');
          await page.fill('#output-channels', '3');
          await page.locator('#output-channels').dispatchEvent('change');
          await page.click('#reset-map');
          await page.check('#matrix-mix');
          const rows = page.locator('#map-fields fieldset.mix-row');
          await rows.nth(0).getByRole('button', { name: 'Add source' }).click();
          await rows.nth(0).locator('.mix-tap').nth(0).locator('input').nth(1).fill('0.5');
          await rows.nth(1).locator('.mix-tap').nth(0).locator('input').nth(0).fill('1');
          await rows.nth(1).locator('.mix-tap').nth(0).locator('input').nth(1).fill('-1');
          await rows.nth(2).getByRole('button', { name: 'Remove source 1 from Output channel 3' }).click();
        },
        check: (sent) => {
          assert.deepEqual(sent.mix, ['1@32768,2@32768', '1@-65536', '-']);
          assert.deepEqual(sent.map, [1, 2, 1]);
          assert.equal(sent.output.channels, 3);
        },
        reloaded: async () => {
          // The stored mix comes back into the editor.
          const rows = page.locator('#map-fields fieldset.mix-row');
          const values = await rows.evaluateAll((fieldsets) => fieldsets.map((f) =>
            [...f.querySelectorAll('.mix-tap')].map((line) => [...line.querySelectorAll('input')].map((i) => i.value))));
          assert.deepEqual(values, [[['1', '0.5'], ['2', '0.5']], [['1', '-1']], []]);
          assert.equal(await rows.nth(2).locator('p').textContent(), 'Muted');
        },
      },
    ];

    for (const shape of shapes) {
      // Start from the saved route's defaults each time.
      await page.selectOption('#direction', 'pcm-to-aes3');
      await shape.setUp();
      assert.equal(await text(page, 'draft-state'), 'Unsaved changes', shape.name);
      assert.equal(await page.locator('#start').isDisabled(), true, `${shape.name}: start while dirty`);
      const before = link.calls.length;
      await page.click('#save');
      await until(async () => (await text(page, 'action-status')) === 'Route saved.');
      const configure = link.calls.slice(before).filter((c) => c.command === 'bridge_configure');
      assert.equal(configure.length, 1, shape.name);
      const sent = configure[0].args.route;
      const conversion = !('mode' in sent);
      if (shape.sent) assert.deepEqual(sent, shape.sent, shape.name);
      shape.check?.(sent);
      // Conversions send "timing": null; repack and matrix routes leave it out.
      assert.equal('timing' in sent, conversion, shape.name);
      if (conversion) assert.equal(sent.timing, null);
      else assert.deepEqual(['input_b', 'output_b', 'timing'].filter((k) => k in sent), [], shape.name);

      const stored = JSON.parse(await shapesHost.routeFile());
      for (const [key, value] of Object.entries(sent)) assert.deepEqual(stored[key], value, `${shape.name}: ${key}`);
      for (const key of ['input_b', 'output_b', 'timing']) if (!(key in sent)) assert.equal(stored[key], null);

      assert.equal(await text(page, 'draft-state'), 'Route saved', shape.name);
      assert.equal(await isError(page, 'action-status'), false);
      assert.equal(await page.locator('#start').isDisabled(), false, `${shape.name}: start after save`);
      assert.equal(await page.locator('#direction').inputValue(),
        { repack_pcm: 'repack-pcm', repack_pcm_matrix: 'repack-pcm-matrix' }[sent.mode] ?? (await page.locator('#direction').inputValue()));
      await shape.reloaded?.();
    }
    assert.equal(await stream(0).isVisible(), false, 'matrix route hides the main input block');
    assert.deepEqual(await policyViolations(page), []);
    await shapesHost.close();
  });

  test('a refused save shows the host sentence and keeps the edits', async () => {
    const { page, link } = await open();
    await connected(page);
    await page.selectOption('#direction', 'pcm-to-aes3');
    const address = page.locator('#legs .stream').first().locator('input[name="address"]');
    await address.fill('999.0.0.1');
    let reply;
    const release = link.intercept(async (call) => {
      const answer = await call.forward();
      if (call.command === 'bridge_configure') reply = answer;
      return answer;
    });
    await page.click('#save');
    await until(() => reply);
    release();
    const sentence = JSON.parse(reply).error;
    assert.ok(sentence.length > 0);
    await until(async () => (await text(page, 'action-status')) === sentence);
    assert.equal(await isError(page, 'action-status'), true);
    assert.equal(await address.inputValue(), '999.0.0.1');
    assert.equal(await text(page, 'draft-state'), 'Unsaved changes');
    assert.equal(await text(page, 'connection'), 'Native Quillon connected');
    // A later poll does not replace the edits either.
    const polls = link.calls.length;
    await until(() => link.calls.length > polls + 1, 5000);
    assert.equal(await address.inputValue(), '999.0.0.1');
  });

  test('submitting never leaves the page', async () => {
    const { page, link } = await open();
    await connected(page);
    let navigations = 0;
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations += 1; });
    await page.evaluate(() => { window.__marker = 'kept'; });
    const url = page.url();

    // Enter in a field of a valid form saves in place.
    await page.locator('#legs .stream').nth(1).locator('input[name="pt"]').press('Enter');
    await until(async () => (await text(page, 'action-status')) === 'Route saved.');

    // Invalid form: the browser's checks stop it.
    const port = page.locator('#legs .stream').nth(1).locator('input[name="port"]');
    await port.fill('');
    await page.click('#save');
    await port.press('Enter');

    // While busy: the save's answer is held and the form is submitted again.
    await port.fill('5006');
    const held = deferred();
    const release = link.intercept((call) => (call.command === 'bridge_configure' ? held.promise : call.forward()));
    await page.click('#save');
    await until(() => link.calls.filter((c) => c.command === 'bridge_configure').length === 2);
    await page.evaluate(() => document.getElementById('route-form').requestSubmit());
    held.resolve(await host.invoke('bridge_state', {}));
    release();
    await until(async () => (await text(page, 'action-status')) === 'Route saved.');

    assert.equal(await page.evaluate(() => window.__marker), 'kept');
    assert.equal(page.url(), url);
    assert.equal(navigations, 0);
    assert.equal(link.calls.filter((c) => c.command === 'bridge_configure').length, 2);
  });

  test('poll timing and polls that overlap an action', async () => {
    const { page, link } = await open({ clock: true });
    const held = [];
    link.intercept((call) => {
      const answer = deferred();
      held.push({ call, answer });
      return answer.promise;
    });
    await page.reload();
    const polls = () => held.filter((h) => h.call.command === 'bridge_state');
    await until(() => polls().length === 1);
    // Unanswered, the poll is never joined by another.
    await page.clock.runFor(5000);
    assert.equal(polls().length, 1);
    polls()[0].answer.resolve(await polls()[0].call.forward());
    await connected(page);
    // The next one comes 1250 ms after the answer.
    await page.clock.runFor(1249);
    assert.equal(polls().length, 1);
    await page.clock.runFor(1);
    await until(() => polls().length === 2);

    // A snapshot the page must not take: the bridge failed.
    const failed = async () => {
      const snapshot = JSON.parse(await host.invoke('bridge_state', {})).ok;
      return JSON.stringify({ ok: { ...snapshot, state: 'failed', error: 'Stale poll answer.' } });
    };

    // Poll 2 is answered while a save is in flight: discarded.
    await page.click('#save');
    await until(() => held.some((h) => h.call.command === 'bridge_configure'));
    polls()[1].answer.resolve(await failed());
    await page.waitForTimeout(100);
    assert.equal(await text(page, 'engine'), 'Stopped');
    assert.equal(await page.locator('#start').isDisabled(), true, 'busy');
    const save = held.find((h) => h.call.command === 'bridge_configure');
    save.answer.resolve(await save.call.forward());
    await until(async () => (await text(page, 'action-status')) === 'Route saved.');

    // Poll 3 starts before a save and ends after it: discarded too.
    await page.clock.runFor(1250);
    await until(() => polls().length === 3);
    await page.click('#save');
    await until(() => held.filter((h) => h.call.command === 'bridge_configure').length === 2);
    const second = held.filter((h) => h.call.command === 'bridge_configure')[1];
    second.answer.resolve(await second.call.forward());
    await until(async () => (await page.locator('#save').isDisabled()) === false);
    polls()[2].answer.resolve(await failed());
    await page.waitForTimeout(100);
    assert.equal(await text(page, 'engine'), 'Stopped');
    assert.equal(await text(page, 'engine-note'), 'No media process running.');

    // The next poll is taken.
    await page.clock.runFor(1250);
    await until(() => polls().length === 4);
    polls()[3].answer.resolve(await failed());
    await until(async () => (await text(page, 'engine')) === 'Failed');
    assert.equal(await text(page, 'engine-note'), 'Stale poll answer.');
  });

  test('painting that throws stops neither polling nor an action', async () => {
    const { page, link, errors } = await open();
    await connected(page);
    // Without its engine line every paint throws part-way.
    await page.evaluate(() => document.getElementById('engine').remove());
    const polls = () => link.calls.filter((c) => c.command === 'bridge_state').length;
    const before = polls();
    await until(() => polls() >= before + 2, 6000);
    // The action paints (and so throws) as it begins; it must still end,
    // leaving the form enabled again rather than busy for good.
    await page.click('#save');
    await until(async () => (await disabled(page)).slice(0, 2).every((d) => d === false));
    const after = polls();
    await until(() => polls() >= after + 1, 4000);
    assert.ok(errors.some((e) => /textContent/.test(e.message)), 'painting did throw');
  });

  test('odd values in a snapshot show as text or not at all', async () => {
    const { page, link } = await open();
    await connected(page);
    const base = JSON.parse(await host.invoke('bridge_state', {})).ok;
    const odd = {
      ...base,
      route: base.defaults,
      state: 'running',
      health: {
        live: true, state: 'forwarding', rates: { input: 'many', output: 1e21 },
        // Full scale as L24 (8388607) and L16 (8388352) mark it: a hair under 0 dB, shown as 0.0.
        meters: {
          input: [{ peak: 0, hold: 0, full_scale: false }, { peak: 8388607, hold: 8388352, full_scale: true }],
          output: [{ peak: 8388, hold: 8388607, full_scale: false }],
        },
        alerts: ['<b>bold</b>'],
      },
      timeline: ['junk', { at: 'soon', message: 'no time', level: 'warning' }, { at: 1e20, message: 'far future', level: 'info' }],
    };
    link.intercept(async (call) => (call.command === 'bridge_state' ? JSON.stringify({ ok: odd }) : call.forward()));
    await until(async () => (await text(page, 'engine')) === 'Running');
    assert.equal(await text(page, 'live-rx'), '—');
    assert.equal(await text(page, 'live-tx'), '1,000,000,000,000,000,000,000 pkt/s');
    assert.deepEqual(await page.locator('#live-alerts li').allTextContents(), ['<b>bold</b>']);
    const items = await page.locator('#events > li').evaluateAll((lis) => lis.map((li) =>
      [li.className, li.querySelectorAll('time').length, li.textContent]));
    assert.deepEqual(items, [['', 0, 'far future'], ['timeline-warning', 0, 'no time'], ['', 0, '']]);
    assert.deepEqual(await page.locator('#audio-meter-grid .meter-text').allTextContents(),
      ['\u2212\u221e dBFS · Hold \u2212\u221e', '0.0 dBFS · Hold 0.0 · FS', '-60.0 dBFS · Hold 0.0', 'No samples']);
    const polls = link.calls.length;
    await until(() => link.calls.length >= polls + 1, 4000);
  });

  test('a transport failure on an action goes offline and keeps the form', async () => {
    // The clock stands still, so no poll comes between the failure and the checks.
    const { page, link } = await open({ clock: true });
    await connected(page);
    const address = page.locator('#legs .stream').nth(1).locator('input[name="interface"]');
    await address.fill('127.0.0.1');
    const release = link.intercept((call) => {
      if (call.command === 'bridge_configure') throw new Error('channel closed');
      return call.forward();
    });
    await page.click('#save');
    await until(async () => (await text(page, 'connection')) === 'Native Quillon offline');
    assert.equal(await text(page, 'action-status'),
      'Controller did not confirm the change. Wait for status to reconnect before retrying.');
    assert.equal(await isError(page, 'action-status'), true);
    assert.deepEqual(await disabled(page), [true, true, true, true]);
    assert.equal(await address.inputValue(), '127.0.0.1');
    release();
    // The next answered poll is online again with the edits still there.
    await page.clock.runFor(1250);
    await connected(page);
    assert.equal(await address.inputValue(), '127.0.0.1');
    assert.equal(await text(page, 'draft-state'), 'Unsaved changes');
    assert.equal(await page.locator('#configuration').evaluate((el) => el.disabled), false);
  });
});
