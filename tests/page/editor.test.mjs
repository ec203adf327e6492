// Route editor: what the form shows and allows for each direction, the
// matrix and mix editors, and the page's own checks before a save.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startHost, text, until } from './harness.mjs';

const CONVERSION_MAP_HELP = 'Select the input for each output. Repeat a channel to send it to multiple outputs. Both legs use 1 ms packets. AM824 stays at 48 kHz. For a PCM-to-PCM route, set the input and output sample rates independently, using the same rate or a lower output rate. At 96 kHz, L16 fits up to 7 channels and L24 up to 5. With sample-rate conversion, the mapped output must have 1, 2, 4, 6, or 8 channels, subject to the selected format.';
const AM_NOTE = 'AM824 routes decode and re-encode linear PCM. They do not pass through non-PCM AES3 data or preserve AES3 metadata.';
const PCM_NOTE = 'Set the channel count separately from the sample rates.';
const SRC_COUNT = 'This number of mapped output channels is not supported for sample-rate conversion.';
const MIX_INVALID = 'Choose distinct source channels and nonzero gains from \u22124 to 4.';

// Everything the direction rules decide, read from the page.
function formState() {
  const $ = (id) => document.getElementById(id);
  const shown = (el) => el.getClientRects().length > 0;
  const limits = (el) => ({ min: el.min, max: el.max, step: el.step, title: el.title, disabled: el.disabled });
  const inputBlock = $('legs').children[0];
  return {
    controls: ['pcm-format', 'pcm-rate', 'pcm-output-format', 'pcm-output-rate']
      .filter((id) => shown($(`${id}-control`)) && !$(id).disabled),
    labels: [$('pcm-format-label').textContent, $('pcm-rate-label').textContent],
    formatNote: shown($('format-note')) ? $('format-note').textContent : null,
    profile: $('draft-profile').textContent,
    sections: ['repack-inputs', 'matrix-inputs', 'matrix-outputs', 'matrix-mix-controls', 'timing',
      'secondary-legs', 'repack-secondary-legs', 'matrix-secondary-output']
      .filter((id) => shown($(id)) && !$(id).disabled),
    inputBlock: shown(inputBlock),
    inputChannels: limits(inputBlock.querySelector('input[name="channels"]')),
    outputChannels: limits($('output-channels')),
    mapHelp: $('map-help').textContent,
  };
}

const mapCells = (page) => page.locator('#map-fields').evaluate((grid) =>
  [...grid.querySelectorAll('label')].map((label) => {
    const field = label.querySelector('select, input');
    return {
      label: label.querySelector('span').textContent,
      value: field.value,
      options: field.tagName === 'SELECT' ? [...field.options].map((o) => o.textContent) : null,
      max: field.max ?? null,
    };
  }));

// Clicks a button n times from inside the page (a real click event each time).
const clickTimes = (page, id, n) => page.evaluate(([id, n]) => {
  for (let i = 0; i < n; i += 1) document.getElementById(id).click();
}, [id, n]);

const inputChannelsField = (page) => page.locator('#legs .stream').first().locator('input[name="channels"]');

describe('route editor', () => {
  let browser;
  let host;
  let opened;
  let page;

  before(async () => {
    browser = await launchBrowser();
    host = await startHost();
  });
  after(async () => {
    await opened?.context.close();
    await browser?.close();
    await host?.close();
  });

  // A fresh page whose form holds the host's defaults.
  async function freshPage() {
    await opened?.context.close();
    opened = await openPage(browser, host);
    page = opened.page;
    await until(async () => (await text(page, 'connection')) === 'Native Quillon connected');
    return page;
  }

  test('the first answer fills the form from the defaults', async () => {
    await freshPage();
    const form = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const input = $('legs').children[0];
      const output = $('legs').children[1];
      const matrix = $('matrix-legs').children;
      const field = (block, name) => block.querySelector(`input[name="${name}"]`)?.value ?? null;
      return {
        direction: $('direction').value,
        format: $('pcm-format').value,
        rate: $('pcm-rate').value,
        input: ['address', 'port', 'pt', 'interface', 'channels'].map((n) => field(input, n)),
        output: ['address', 'port', 'pt', 'interface', 'channels'].map((n) => field(output, n)),
        outputChannels: $('output-channels').value,
        map: [...$('map-fields').querySelectorAll('select')].map((s) => s.value),
        matrixStreams: matrix.length,
        matrixPort: field(matrix[0], 'port'),
        matrixHidden: $('matrix-inputs').hidden,
        restore: $('restore').checked,
        disabled: $('configuration').disabled,
      };
    });
    assert.deepEqual(form, {
      direction: 'pcm-to-aes3',
      format: 'l24',
      rate: '48000',
      input: ['127.0.0.1', '5004', '96', '', '2'],
      output: ['127.0.0.1', '5006', '97', '', null],
      outputChannels: '2',
      map: ['1', '2'],
      matrixStreams: 1,
      matrixPort: '5102',
      matrixHidden: true,
      restore: false,
      disabled: false,
    });
    // What a fresh host (no saved route, stopped) looks like.
    const fresh = [
      ['connection', 'Native Quillon connected'], ['engine', 'Stopped'], ['engine-note', 'No media process running.'],
      ['input-summary', '—'], ['input-note', 'No confirmed route.'], ['output-summary', '—'],
      ['output-note', 'No confirmed route.'], ['profile-summary', '—'], ['profile-note', 'No confirmed route.'],
      ['live-route', 'Stopped'], ['live-rx', '—'], ['live-tx', '—'], ['live-alerts', ''],
      ['audio-meter-grid', 'Input channelsNo saved route.Output channelsNo saved route.'],
      ['draft-state', 'No saved route'], ['action-status', ''], ['health-note', 'No runtime statistics yet.'],
      ['redundancy-health', ''], ['path-counters', ''], ['events', 'No events reported.'],
    ];
    for (const [id, expected] of fresh) assert.equal(await text(page, id), expected, id);
    assert.deepEqual(await page.locator('#counters dd').allTextContents(), Array(12).fill('—'));
    assert.equal(await page.locator('#connection').evaluate((el) => el.classList.contains('online')), true);
    assert.deepEqual(await page.evaluate(() => ['start', 'stop', 'save'].map((id) => document.getElementById(id).disabled)),
      [true, true, false]);
    assert.equal(await page.locator('#repack-health').isHidden(), true);

    // Unchanged answers rebuild nothing: the same nodes stay after more polls.
    const tag = () => page.evaluate(() => {
      const nodes = ['#counters dd', '#events li', '#audio-meter-grid .meter-box', '#map-fields select']
        .map((selector) => document.querySelector(selector));
      window.__kept = nodes;
      return nodes.every(Boolean);
    });
    assert.equal(await tag(), true);
    const polls = opened.link.calls.length;
    await until(() => opened.link.calls.length >= polls + 2, 5000);
    assert.deepEqual(await page.evaluate(() => window.__kept.map((node) => node.isConnected)), [true, true, true, true]);
  });

  test('direction rules', async () => {
    await freshPage();
    const pcm8 = { min: '1', max: '8', step: '1', title: 'PCM: 1 to 8 channels', disabled: false };
    const am = { min: '2', max: '6', step: '2', title: 'AM824: 2, 4, or 6 channels', disabled: false };
    const profile48 = '48 kHz input → 48 kHz output. 48 → 48 sample frames per 1 ms packet.';
    const rows = [
      {
        direction: 'pcm-to-aes3',
        controls: ['pcm-format', 'pcm-rate'], labels: ['PCM encoding', 'PCM sample rate'], formatNote: AM_NOTE,
        profile: profile48, sections: ['timing', 'secondary-legs'], inputBlock: true,
        inputChannels: pcm8, outputChannels: am, mapHelp: CONVERSION_MAP_HELP,
      },
      {
        direction: 'aes3-to-pcm',
        controls: ['pcm-format', 'pcm-rate'], labels: ['PCM encoding', 'PCM sample rate'], formatNote: AM_NOTE,
        profile: profile48, sections: ['timing', 'secondary-legs'], inputBlock: true,
        inputChannels: am, outputChannels: pcm8, mapHelp: CONVERSION_MAP_HELP,
      },
      {
        direction: 'pcm-to-pcm',
        controls: ['pcm-format', 'pcm-rate', 'pcm-output-format', 'pcm-output-rate'],
        labels: ['PCM input encoding', 'PCM input sample rate'], formatNote: PCM_NOTE,
        profile: profile48, sections: ['timing', 'secondary-legs'], inputBlock: true,
        inputChannels: pcm8, outputChannels: pcm8, mapHelp: CONVERSION_MAP_HELP,
      },
      {
        direction: 'aes3-to-aes3',
        controls: [], labels: ['PCM encoding', 'PCM sample rate'], formatNote: AM_NOTE,
        profile: profile48, sections: ['timing', 'secondary-legs'], inputBlock: true,
        inputChannels: am, outputChannels: am, mapHelp: CONVERSION_MAP_HELP,
      },
      {
        direction: 'repack-pcm',
        controls: ['pcm-format'], labels: ['PCM encoding', 'PCM sample rate'], formatNote: null,
        profile: profile48, sections: ['repack-inputs', 'repack-secondary-legs'], inputBlock: true,
        inputChannels: { ...pcm8, disabled: true }, outputChannels: { ...pcm8, disabled: true },
        mapHelp: 'Choose the left or right channel of any input for each output channel.',
      },
      {
        direction: 'repack-pcm-matrix',
        controls: ['pcm-format'], labels: ['PCM encoding', 'PCM sample rate'], formatNote: null,
        profile: '48 kHz PCM · 6 sample frames per packet · up to 64 channels per stream.',
        sections: ['matrix-inputs', 'matrix-outputs', 'matrix-mix-controls', 'matrix-secondary-output'],
        inputBlock: false,
        inputChannels: { min: '1', max: '64', step: '1', title: 'PCM: 1 to 64 channels', disabled: true },
        outputChannels: { min: '1', max: '64', step: '1', title: 'PCM: 1 to 64 channels', disabled: false },
        mapHelp: 'Enter the numbered source channel for each output. The input sections above show their source ranges.',
      },
    ];
    for (const { direction, ...expected } of rows) {
      await page.selectOption('#direction', direction);
      assert.deepEqual(await page.evaluate(formState), expected, direction);
    }

    // The classic repack maps eight outputs over four stereo inputs.
    await page.selectOption('#direction', 'repack-pcm');
    const cells = await mapCells(page);
    assert.equal(cells.length, 8);
    assert.deepEqual(cells[0].options.slice(0, 3), ['Input 1 · Left', 'Input 1 · Right', 'Input 2 · Left']);
    assert.deepEqual(cells.map((c) => c.value), ['1', '2', '3', '4', '5', '6', '7', '8']);
  });

  test('96 kHz limits and sample-rate conversion', async () => {
    await freshPage();
    await page.selectOption('#direction', 'pcm-to-aes3');
    await page.selectOption('#pcm-rate', '96000');
    const rows = [['l24', '5'], ['l16', '7']];
    for (const [format, max] of rows) {
      await page.selectOption('#pcm-format', format);
      const state = await page.evaluate(formState);
      assert.equal(state.inputChannels.max, max, format);
      assert.equal(state.inputChannels.title, `PCM: 1 to ${max} channels`, format);
      assert.equal(state.profile, '96 kHz input → 48 kHz output. 96 → 48 sample frames per 1 ms packet.');
    }

    await page.selectOption('#direction', 'pcm-to-pcm');
    await page.selectOption('#pcm-format', 'l24');
    await page.selectOption('#pcm-rate', '96000');
    await page.selectOption('#pcm-output-rate', '48000');
    const validity = async (count) => {
      await page.fill('#output-channels', String(count));
      await page.locator('#output-channels').dispatchEvent('change');
      return page.locator('#output-channels').evaluate((el) => el.validationMessage);
    };
    assert.equal(await validity(3), SRC_COUNT);
    assert.equal(await validity(4), '');
    assert.equal(await validity(8), '');

    // Both at 96 kHz, then the input back to 48 kHz: the output follows and
    // may not go above it.
    await page.selectOption('#pcm-output-rate', '96000');
    assert.equal(await validity(3), '', 'same rate: any count');
    await page.selectOption('#pcm-rate', '48000');
    const output = await page.evaluate(() => ({
      rate: document.getElementById('pcm-output-rate').value,
      highDisabled: document.querySelector('#pcm-output-rate option[value="96000"]').disabled,
    }));
    assert.deepEqual(output, { rate: '48000', highDisabled: true });
  });

  test('matrix capacity, numbering and stream limits', async () => {
    await freshPage();
    await page.selectOption('#direction', 'repack-pcm-matrix');
    const capacity = [['6', 'l16', 64], ['6', 'l24', 64], ['12', 'l16', 60], ['12', 'l24', 40], ['48', 'l16', 15], ['48', 'l24', 10]];
    for (const [frames, format, channels] of capacity) {
      await page.selectOption('#matrix-frames', frames);
      await page.selectOption('#pcm-format', format);
      assert.equal(await text(page, 'draft-profile'),
        `48 kHz PCM · ${frames} sample frames per packet · up to ${channels} channels per stream.`, `${frames} ${format}`);
      assert.equal(await page.locator('#matrix-legs input[name="channels"]').first().getAttribute('max'), String(channels));
    }
    await page.selectOption('#matrix-frames', '6');

    // Two stereo inputs number 1-2 and 3-4; the map offers 1 to 4.
    await page.click('#matrix-add');
    const helps = () => page.locator('#matrix-legs .stream > p.help').allTextContents();
    assert.deepEqual(await helps(), ['Source channels 1–2', 'Source channels 3–4']);
    await page.fill('#output-channels', '4');
    await page.locator('#output-channels').dispatchEvent('change');
    const cells = await mapCells(page);
    assert.deepEqual(cells.map((c) => [c.label, c.value, c.max]), [
      ['Output 1 source channel', '1', '4'], ['Output 2 source channel', '2', '4'],
      ['Output 3 source channel', '3', '4'], ['Output 4 source channel', '4', '4'],
    ]);
    const second = page.locator('#matrix-legs .stream').nth(1).locator('input[name="channels"]');
    for (const [value, expected] of [['1', 'Source channel 3'], ['', 'Enter a valid channel count.'], ['3', 'Source channels 3–5']]) {
      await second.fill(value);
      await second.dispatchEvent('change');
      assert.equal((await helps())[1], expected, `channels "${value}"`);
    }

    // Several output streams: numbered by stream, first channel of each.
    await page.click('#matrix-output-add');
    assert.deepEqual(await page.locator('#matrix-output-legs .stream > p.help').allTextContents(),
      ['First mapped output channel: 5']);
    assert.deepEqual((await mapCells(page)).map((c) => c.label).slice(3), [
      'Stream 1, channel 4 source', 'Stream 2, channel 1 source', 'Stream 2, channel 2 source',
    ]);

    const buttons = () => page.evaluate(() => ['matrix-add', 'matrix-remove', 'matrix-output-add', 'matrix-output-remove']
      .map((id) => document.getElementById(id).disabled));
    await clickTimes(page, 'matrix-add', 30);
    assert.equal(await page.locator('#matrix-legs .stream').count(), 32);
    assert.deepEqual(await buttons(), [true, false, false, false]);
    await page.locator('#matrix-add').evaluate((b) => b.click()); // ignored even if reached
    assert.equal(await page.locator('#matrix-legs .stream').count(), 32);
    await clickTimes(page, 'matrix-remove', 31);
    assert.deepEqual(await buttons(), [false, true, false, false]);
    await clickTimes(page, 'matrix-output-add', 30);
    assert.equal(await page.locator('#matrix-output-legs .stream').count(), 31);
    assert.deepEqual(await buttons(), [false, true, true, false]);
    assert.equal(await page.locator('#matrix-output-legs h3').last().textContent(), 'Output 32');
    await clickTimes(page, 'matrix-output-remove', 31);
    assert.deepEqual(await buttons(), [false, true, false, true]);
  });

  test('the 64-channel limits of the matrix', async () => {
    await freshPage();
    await page.selectOption('#direction', 'repack-pcm-matrix');
    const message = () => page.locator('#output-channels').evaluate((el) => el.validationMessage);
    const setOutput = async (count) => {
      await page.fill('#output-channels', String(count));
      await page.locator('#output-channels').dispatchEvent('change');
    };
    await setOutput(63);
    assert.equal(await message(), '');
    await page.click('#matrix-output-add'); // 63 + 2
    assert.equal(await message(), 'Use at most 64 mapped channels across all output streams.');
    assert.equal(await text(page, 'map-fields'), 'Use at most 64 mapped channels in total.');
    await setOutput(2);
    assert.equal(await message(), '');
    assert.equal((await mapCells(page)).length, 4);

    // Mixing wants one output stream.
    await page.check('#matrix-mix');
    assert.equal(await message(), 'Mixing needs one output stream and at most 64 source channels.');
    assert.equal(await page.locator('#matrix-output-add').isDisabled(), true);
    await page.click('#matrix-output-remove');
    assert.equal(await message(), '');
    assert.equal(await page.locator('#matrix-mix-help').isVisible(), true);
    assert.equal(await text(page, 'map-help'), 'Enter the channel contributions for each output.');

    // ... and at most 64 source channels.
    const first = page.locator('#matrix-legs input[name="channels"]').first();
    await first.fill('64');
    await first.dispatchEvent('change');
    assert.equal(await message(), '');
    await page.click('#matrix-add');
    assert.equal(await message(), 'Mixing needs one output stream and at most 64 source channels.');
  });

  test('mix rows: editing, limits and refused rows', async () => {
    await freshPage();
    await page.selectOption('#direction', 'repack-pcm-matrix');
    await page.check('#matrix-mix');
    const rows = page.locator('#map-fields fieldset.mix-row');
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.first().locator('legend').textContent(), 'Output channel 1');
    // Each row starts with its mapped source at unity gain.
    const taps = (row) => row.locator('.mix-tap').evaluateAll((lines) =>
      lines.map((line) => [...line.querySelectorAll('input')].map((i) => i.value)));
    assert.deepEqual(await taps(rows.nth(0)), [['1', '1']]);
    assert.deepEqual(await taps(rows.nth(1)), [['2', '1']]);

    // Add source: the lowest unused channel, at 0.5; disabled once every
    // input channel is in the row.
    await rows.first().getByRole('button', { name: 'Add source' }).click();
    assert.deepEqual(await taps(rows.nth(0)), [['1', '1'], ['2', '0.5']]);
    assert.equal(await rows.first().getByRole('button', { name: 'Add source' }).isDisabled(), true);
    assert.equal(await text(page, 'draft-state'), 'Unsaved changes');

    // Remove both taps: "Muted".
    await rows.first().getByRole('button', { name: 'Remove source 2 from Output channel 1' }).click();
    await rows.first().getByRole('button', { name: 'Remove source 1 from Output channel 1' }).click();
    assert.equal(await rows.first().locator('p').textContent(), 'Muted');

    // Rows that cannot be sent mark every field of the row and block saving.
    const second = rows.nth(1);
    const fieldMessages = () => second.locator('input').evaluateAll((inputs) => inputs.map((i) => i.validationMessage));
    const refused = [
      ['repeated source', async () => {
        await second.getByRole('button', { name: 'Add source' }).click();
        await second.locator('.mix-tap').nth(1).locator('input').first().fill('2');
      }],
      ['zero gain', async () => { await second.locator('.mix-tap').nth(1).locator('input').first().fill('1');
        await second.locator('.mix-tap').nth(1).locator('input').nth(1).fill('0'); }],
      ['gain above 4', async () => { await second.locator('.mix-tap').nth(1).locator('input').nth(1).fill('4.5'); }],
      ['gain below -4', async () => { await second.locator('.mix-tap').nth(1).locator('input').nth(1).fill('-4.5'); }],
    ];
    for (const [name, edit] of refused) {
      await edit();
      const messages = await fieldMessages();
      assert.ok(messages.every((m) => m !== ''), `${name}: ${JSON.stringify(messages)}`);
      assert.ok(messages.some((m) => m === MIX_INVALID), name);
      const before = opened.link.commands().length;
      await page.click('#save');
      assert.deepEqual(opened.link.commands().slice(before).filter((c) => c === 'bridge_configure'), [], name);
    }
    await second.locator('.mix-tap').nth(1).locator('input').nth(1).fill('-4');
    assert.deepEqual(await fieldMessages(), ['', '', '', '']);
  });

  test('an unavailable map entry is kept, shown and blocks the save', async () => {
    await freshPage();
    const channels = inputChannelsField(page);
    await channels.fill('4');
    await channels.dispatchEvent('change');
    await page.locator('#map-fields select').first().selectOption('4');
    await channels.fill('2');
    await channels.dispatchEvent('change');
    const cells = await mapCells(page);
    assert.deepEqual(cells[0].options, ['Input 1', 'Input 2', 'Input 4 (unavailable)']);
    assert.equal(cells[0].value, '4');
    const before = opened.link.commands().length;
    await page.click('#save');
    assert.equal(await text(page, 'action-status'), 'Update unavailable input channels in the map before saving.');
    assert.equal(await page.locator('#action-status').evaluate((el) => el.classList.contains('error')), true);
    assert.ok(!opened.link.commands().slice(before).includes('bridge_configure'));
    assert.equal(await text(page, 'draft-state'), 'Unsaved changes');
  });
});
