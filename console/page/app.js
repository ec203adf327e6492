// Operator page: edits the saved route, starts and stops the bridge and
// shows what the host reports. Everything comes from the answers of four
// host commands; the page keeps no storage and fetches nothing.
//
// Texts from the host or the engine (errors, alerts, timeline messages,
// counter values, route fields) only ever go in through textContent and
// created elements, so a sentence that happens to hold markup stays text.
(() => {
  'use strict';

  const POLL_INTERVAL_MS = 1250;
  const FULL_SCALE = 8388608; // 2^23: the 24-bit scale the host's peaks use
  const MINUS_INFINITY = '\u2212\u221e';
  const MATRIX_MAX_INPUTS = 32;
  const MATRIX_MAX_OUTPUTS = 31; // additional outputs, beside output stream 1
  const MAX_MAPPED_CHANNELS = 64;

  const TEXT = {
    saved: 'Route saved.',
    startRequested: 'Start requested. Check engine status.',
    stopRequested: 'Stop requested. Check engine status.',
    notConfirmed: 'Controller did not confirm the change. Wait for status to reconnect before retrying.',
    unavailableMap: 'Update unavailable input channels in the map before saving.',
    conversionCount: 'This number of mapped output channels is not supported for sample-rate conversion.',
    matrixTooWide: 'Use at most 64 mapped channels across all output streams.',
    mixShape: 'Mixing needs one output stream and at most 64 source channels.',
    mixRowInvalid: 'Choose distinct source channels and nonzero gains from \u22124 to 4.',
    gridInvalid: 'Enter a valid input and output channel count.',
    gridTooWide: 'Use at most 64 mapped channels in total.',
    amNote: 'AM824 routes decode and re-encode linear PCM. They do not pass through non-PCM AES3 data or preserve AES3 metadata.',
    pcmToPcmNote: 'Set the channel count separately from the sample rates.',
    mixMapHelp: 'Enter the channel contributions for each output.',
    matrixMapHelp: 'Enter the numbered source channel for each output. The input sections above show their source ranges.',
    repackMapHelp: 'Choose the left or right channel of any input for each output channel.',
  };

  // ---- display tables ------------------------------------------------

  const stateName = new Map([
    ['stopped', 'Stopped'], ['starting', 'Starting'], ['running', 'Running'],
    ['stopping', 'Stopping'], ['failed', 'Failed'],
  ]);
  const engineNotes = new Map([
    ['running', 'Audio engine ready.'], ['starting', 'Waiting for the audio engine.'],
    ['stopping', 'Waiting for shutdown.'], ['stopped', 'No media process running.'],
  ]);
  const formatName = new Map([['am824', 'AM824'], ['l16', 'L16'], ['l24', 'L24']]);
  const metrics = [
    ['received', 'Received packets'],
    ['sent', 'Sent packets'],
    ['rejected', 'Rejected packets'],
    ['send_errors', 'Send errors'],
    ['unqualified', 'Packets held pending qualification'],
    ['missing', 'Missing packets'],
    ['merge_mismatches', 'Merge mismatches'],
    ['merge_sequence_rejects', 'Merge sequence rejects'],
    ['src_underruns', 'Resampler underruns'],
    ['src_faults', 'Resampler faults'],
    ['src_pressure_events', 'Resampler queue overloads'],
    ['src_pressure_dropped', 'Packets dropped during resampler overload'],
  ];
  const activityLabels = new Map([
    ['forwarding', 'Forwarding RTP'], ['receiving', 'Receiving audio; not forwarding'],
    ['invalid', 'Receiving RTP; no accepted audio'], ['idle', 'No RTP'],
  ]);
  const redundancyTexts = new Map([
    ['waiting', 'Waiting for qualified input packets on both paths.'],
    ['healthy', 'Both redundant input paths are receiving.'],
    ['degraded_a', 'Input redundancy degraded: path A is not receiving.'],
    ['degraded_b', 'Input redundancy degraded: path B is not receiving.'],
    ['both_down', 'Both redundant input paths are down.'],
  ]);
  const redundancyShort = new Map([
    ['healthy', 'A/B active'], ['degraded_a', 'A inactive'],
    ['degraded_b', 'B inactive'], ['both_down', 'A/B down'],
  ]);
  const pathNames = [['rx_a', 'Input A'], ['rx_b', 'Input B'], ['tx_a', 'Output A'], ['tx_b', 'Output B']];
  const pathFieldLabels = new Map([
    ['packets', 'Observed packets'], ['accepted', 'Accepted packets'], ['duplicates', 'Duplicates'],
    ['invalid', 'Invalid'], ['late', 'Late'], ['active', 'Receiving'], ['sent', 'Packets sent'],
    ['send_errors', 'Send errors'],
  ]);
  const packetIntervals = new Map([[6, '125 \u00b5s'], [12, '250 \u00b5s'], [48, '1 ms'], [96, '1 ms']]);
  const conversionChannelCounts = new Set([1, 2, 4, 6, 8]);

  // ---- host ----------------------------------------------------------

  // Taken once: a page script that replaces the global later changes nothing.
  const nativeInvoke = (() => {
    const host = window.kestovaHost;
    return host && typeof host.invoke === 'function' ? host.invoke.bind(host) : undefined;
  })();

  class HostUnavailable extends Error {
    constructor(message) {
      super(message);
      this.name = 'HostTransportError';
    }
  }

  // The one place that talks to the host. Always answers a promise, also
  // when there is no invoke function or it throws instead of rejecting.
  function callHost(command, args) {
    if (!nativeInvoke) return Promise.reject(new HostUnavailable('No host invoke function.'));
    try {
      return Promise.resolve(nativeInvoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function isTransportFailure(error) {
    return error !== null && typeof error === 'object' && error.name === 'HostTransportError';
  }

  function refusalText(error) {
    if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // ---- page state ----------------------------------------------------

  let current = null;
  let savedKey = '';
  let dirty = false;
  let busy = false;
  let online = false;
  let draftLoaded = false;
  let pollEpoch = 0;

  // Inputs of the last rebuild of each list, kept per element, so lists
  // that poll every 1.25 s are rebuilt only when their content changed.
  const renderedKeys = new WeakMap();

  // ---- small DOM helpers ---------------------------------------------

  const $ = (id) => document.getElementById(id);

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function make(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function needsRebuild(element, key) {
    if (renderedKeys.get(element) === key) return false;
    renderedKeys.set(element, key);
    return true;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function has(object, key) {
    return isObject(object) && Object.prototype.hasOwnProperty.call(object, key);
  }

  const grouping = new Intl.NumberFormat();
  const grouped = (value) => grouping.format(Number(value));

  // A number field's value as a number; an empty or unparsable field is NaN.
  function numberOf(input) {
    return input.value.trim() === '' ? NaN : Number(input.value);
  }

  // ---- elements ------------------------------------------------------

  const form = $('route-form');
  const configuration = $('configuration');
  const startButton = $('start');
  const stopButton = $('stop');
  const direction = $('direction');
  const pcmFormat = $('pcm-format');
  const pcmRate = $('pcm-rate');
  const pcmOutputFormat = $('pcm-output-format');
  const pcmOutputRate = $('pcm-output-rate');
  const outputChannels = $('output-channels');
  const matrixFrames = $('matrix-frames');
  const matrixMix = $('matrix-mix');
  const mapFields = $('map-fields');
  const mapHelp = $('map-help');
  const restoreBox = $('restore');
  const ptpEnable = $('ptp-enable');
  const conversionMapHelp = mapHelp.textContent;

  // ---- form blocks ---------------------------------------------------

  function cloneTemplate(id) {
    return $(id).content.firstElementChild.cloneNode(true);
  }

  function fieldsOf(root) {
    const field = (name) => root.querySelector(`:scope > .field-row input[name="${name}"]`);
    return {
      address: field('address'), port: field('port'), pt: field('pt'),
      interface: field('interface'), channels: field('channels'),
    };
  }

  // A stream block from the leg template. withChannels false drops the
  // channel field (the output's count is output-channels).
  function makeLeg(title, addressLabel, withChannels, channelsLabel) {
    const root = cloneTemplate('leg-template');
    root.querySelector('h3').textContent = title;
    root.querySelector('.address-label').textContent = addressLabel;
    const channelsControl = root.querySelector('label.channels');
    if (!withChannels) channelsControl.remove();
    else if (channelsLabel) channelsControl.querySelector('span').textContent = channelsLabel;
    return { root, title, ...fieldsOf(root) };
  }

  function fillStream(leg, stream) {
    leg.address.value = stream.address ?? '';
    leg.port.value = stream.port ?? '';
    leg.pt.value = stream.pt ?? '';
    leg.interface.value = stream.interface ?? '';
    if (leg.channels) leg.channels.value = stream.channels ?? '';
  }

  // `name` starts the legend ("Input B settings"); the checkbox may name
  // the path in running text instead ("Enable input B").
  function makeSecondary(name, container, checkboxName = name) {
    const root = cloneTemplate('secondary-template');
    const block = {
      root,
      enable: root.querySelector('input[name="enable"]'),
      fieldset: root.querySelector('fieldset'),
      address: root.querySelector('fieldset input[name="address"]'),
      port: root.querySelector('fieldset input[name="port"]'),
      interface: root.querySelector('fieldset input[name="interface"]'),
      available: true,
    };
    root.querySelector('label.check > span').textContent = `Enable ${checkboxName} B`;
    root.querySelector('legend').textContent = `${name} B settings`;
    block.enable.addEventListener('change', () => toggleOptional(block, block.available));
    container.append(root);
    return block;
  }

  function toggleOptional(block, available = true) {
    block.available = available;
    const ticked = block.enable.checked;
    block.fieldset.hidden = !ticked;
    block.fieldset.disabled = !ticked || !available;
    block.enable.disabled = !available;
  }

  function readOptional(block) {
    if (!block.enable.checked) return null;
    return {
      address: block.address.value.trim(),
      port: Number(block.port.value),
      interface: block.interface.value.trim(),
    };
  }

  function loadOptional(block, endpoint) {
    block.enable.checked = Boolean(endpoint);
    block.address.value = endpoint ? endpoint.address ?? '' : '';
    block.port.value = endpoint ? endpoint.port ?? '' : '';
    block.interface.value = endpoint ? endpoint.interface ?? '' : '';
    toggleOptional(block, block.available);
  }

  const LISTEN_LABEL = 'Listen address or multicast group';
  const DESTINATION_LABEL = 'Destination address or multicast group';

  const legs = {
    input: makeLeg('Input stream', LISTEN_LABEL, true),
    output: makeLeg('Output stream', DESTINATION_LABEL, false),
  };
  const secondary = {};
  $('legs').append(legs.input.root, legs.output.root);
  secondary.input = makeSecondary('Input', $('secondary-legs'), 'input');
  secondary.output = makeSecondary('Output', $('secondary-legs'), 'output');

  const repackSecondary = ['Input 1', 'Input 2', 'Input 3', 'Input 4', 'Output']
    .map((name) => makeSecondary(name, $('repack-secondary-legs')));

  const repackLegs = [2, 3, 4].map((number, index) => {
    const leg = makeLeg(`Input ${number}`, LISTEN_LABEL, false);
    fillStream(leg, { address: '127.0.0.1', port: 5012 + 2 * index, pt: 97 + index, interface: '' });
    $('repack-legs').append(leg.root);
    return leg;
  });

  const matrixOutputB = makeSecondary('Output', $('matrix-secondary-output'));
  const matrixLegs = [];
  const matrixOutputs = [];

  let routeMap = [];
  let mixRows = [];

  // ---- direction model -----------------------------------------------

  const isConversion = (d) => d !== 'repack-pcm' && d !== 'repack-pcm-matrix';
  const isMatrix = () => direction.value === 'repack-pcm-matrix';
  const isMixing = () => isMatrix() && matrixMix.checked;

  function getFormats() {
    switch (direction.value) {
      case 'pcm-to-aes3': return [pcmFormat.value, 'am824'];
      case 'aes3-to-pcm': return ['am824', pcmFormat.value];
      case 'pcm-to-pcm': return [pcmFormat.value, pcmOutputFormat.value];
      case 'aes3-to-aes3': return ['am824', 'am824'];
      default: return [pcmFormat.value, pcmFormat.value];
    }
  }

  function packetRate(format, side) {
    if (format === 'am824' || !isConversion(direction.value)) return 48000;
    if (side === 'output' && direction.value === 'pcm-to-pcm') return Number(pcmOutputRate.value);
    return Number(pcmRate.value);
  }

  function channelLimits(format, rate) {
    if (format === 'am824') return { min: 2, max: 6, step: 2 };
    if (rate === 96000 && format === 'l16') return { min: 1, max: 7, step: 1 };
    if (rate === 96000 && format === 'l24') return { min: 1, max: 5, step: 1 };
    return { min: 1, max: 8, step: 1 };
  }

  function channelHint(format, max) {
    return format === 'am824' ? 'AM824: 2, 4, or 6 channels' : `PCM: 1 to ${max} channels`;
  }

  function applyLimits(input, limits, hint) {
    input.min = String(limits.min);
    input.max = String(limits.max);
    input.step = String(limits.step);
    input.title = hint;
  }

  // Channels per stream that fit one packet: 1460 payload bytes (a 1472-byte
  // UDP payload less the 12-byte RTP header).
  function matrixCapacity(format) {
    const bytes = format === 'l16' ? 2 : 3;
    return Math.min(MAX_MAPPED_CHANNELS, Math.floor((1472 - 12) / (Number(matrixFrames.value) * bytes)));
  }

  // Input channels numbered from 1 across the matrix input streams in order.
  function matrixLayout() {
    let end = 0;
    return matrixLegs.map((leg) => {
      const value = numberOf(leg.channels);
      const count = Number.isInteger(value) && value >= 1 && value <= 64 ? value : 0;
      const start = end + 1;
      end += count;
      return { start, end, count };
    });
  }

  function setSectionActive(element, active) {
    element.hidden = !active;
    element.disabled = !active;
  }

  function refreshChannelConstraints() {
    const d = direction.value;
    const conversion = isConversion(d);
    const matrix = d === 'repack-pcm-matrix';
    const repack = d === 'repack-pcm';

    // 1. The output rate never exceeds the input rate between PCM sides.
    const outputHigh = pcmOutputRate.querySelector('option[value="96000"]');
    outputHigh.disabled = pcmRate.value !== '96000';
    if (d === 'pcm-to-pcm' && Number(pcmOutputRate.value) > Number(pcmRate.value)) pcmOutputRate.value = '48000';

    const [inFormat, outFormat] = getFormats();
    const inRate = packetRate(inFormat, 'input');
    const outRate = packetRate(outFormat, 'output');
    const converting = inRate !== outRate;

    outputChannels.disabled = repack;

    const showFormat = d !== 'aes3-to-aes3';
    const showRate = conversion && d !== 'aes3-to-aes3';
    const showOutput = d === 'pcm-to-pcm';
    $('pcm-format-control').hidden = !showFormat;
    pcmFormat.disabled = !showFormat;
    $('pcm-rate-control').hidden = !showRate;
    pcmRate.disabled = !showRate;
    $('pcm-output-format-control').hidden = !showOutput;
    pcmOutputFormat.disabled = !showOutput;
    $('pcm-output-rate-control').hidden = !showOutput;
    pcmOutputRate.disabled = !showOutput;

    setText($('pcm-format-label'), showOutput ? 'PCM input encoding' : 'PCM encoding');
    setText($('pcm-rate-label'), showOutput ? 'PCM input sample rate' : 'PCM sample rate');

    const am824Side = inFormat === 'am824' || outFormat === 'am824';
    const formatNote = $('format-note');
    formatNote.hidden = !(am824Side || showOutput);
    setText(formatNote, am824Side ? TEXT.amNote : showOutput ? TEXT.pcmToPcmNote : '');

    legs.input.root.hidden = matrix;
    for (const name of ['address', 'port', 'pt', 'interface']) legs.input[name].disabled = matrix;
    legs.input.channels.disabled = matrix || repack;

    setSectionActive($('repack-inputs'), repack);
    setSectionActive($('matrix-inputs'), matrix);
    setSectionActive($('matrix-outputs'), matrix);
    setSectionActive($('matrix-mix-controls'), matrix);
    setSectionActive($('timing'), conversion);
    $('secondary-legs').hidden = !conversion;
    $('repack-secondary-legs').hidden = !repack;
    $('matrix-secondary-output').hidden = !matrix;
    toggleOptional(secondary.input, conversion);
    toggleOptional(secondary.output, conversion);
    for (const block of repackSecondary) toggleOptional(block, repack);
    toggleOptional(matrixOutputB, matrix);
    for (const leg of matrixLegs.concat(matrixOutputs)) toggleOptional(leg.secondary, matrix);

    const mixing = matrix && matrixMix.checked;
    $('matrix-mix-help').hidden = !mixing;
    setText(mapHelp, mixing ? TEXT.mixMapHelp : matrix ? TEXT.matrixMapHelp : repack ? TEXT.repackMapHelp : conversionMapHelp);

    if (matrix) {
      const capacity = matrixCapacity(inFormat);
      const limits = { min: 1, max: capacity, step: 1 };
      applyLimits(legs.input.channels, limits, channelHint(inFormat, capacity));
      applyLimits(outputChannels, limits, channelHint(outFormat, capacity));
      for (const leg of matrixLegs.concat(matrixOutputs)) leg.channels.max = String(capacity);
      $('matrix-add').disabled = matrixLegs.length >= MATRIX_MAX_INPUTS;
      $('matrix-output-add').disabled = matrixOutputs.length >= MATRIX_MAX_OUTPUTS || mixing;
      $('matrix-remove').disabled = matrixLegs.length <= 1;
      $('matrix-output-remove').disabled = matrixOutputs.length === 0;
      setText($('draft-profile'),
        `48 kHz PCM · ${matrixFrames.value} sample frames per packet · up to ${capacity} channels per stream.`);
      return;
    }

    const inLimits = channelLimits(inFormat, inRate);
    const outLimits = channelLimits(outFormat, outRate);
    applyLimits(legs.input.channels, inLimits, channelHint(inFormat, inLimits.max));
    applyLimits(outputChannels, outLimits, channelHint(outFormat, outLimits.max));
    const count = numberOf(outputChannels);
    const unsupported = converting && count >= outLimits.min && count <= outLimits.max &&
      !conversionChannelCounts.has(count);
    outputChannels.setCustomValidity(unsupported ? TEXT.conversionCount : '');

    const kIn = inRate / 1000;
    const kOut = outRate / 1000;
    setText($('draft-profile'),
      `${kIn} kHz input → ${kOut} kHz output. ${kIn} → ${kOut} sample frames per 1 ms packet.`);
  }

  // ---- matrix streams ------------------------------------------------

  function addMatrixLeg(side, source) {
    const inputs = side === 'input';
    const list = inputs ? matrixLegs : matrixOutputs;
    const number = inputs ? list.length + 1 : list.length + 2;
    const title = `${inputs ? 'Input' : 'Output'} ${number}`;
    const leg = makeLeg(title, inputs ? LISTEN_LABEL : DESTINATION_LABEL, true, inputs ? undefined : 'Output channels');
    leg.help = make('p', 'help');
    leg.root.append(leg.help);
    fillStream(leg, source ?? {
      address: '127.0.0.1',
      port: (inputs ? 5100 : 5300) + 2 * number,
      pt: inputs ? 96 : 97,
      channels: 2,
      interface: '',
    });
    leg.secondary = makeSecondary(title, leg.root);
    loadOptional(leg.secondary, source ? source.path_b : null);
    list.push(leg);
    $(inputs ? 'matrix-legs' : 'matrix-output-legs').append(leg.root);
    return leg;
  }

  function loadMatrix(inputs, outputs) {
    for (const leg of matrixLegs.splice(0)) leg.root.remove();
    for (const leg of matrixOutputs.splice(0)) leg.root.remove();
    if (inputs.length === 0) addMatrixLeg('input');
    for (const stream of inputs) addMatrixLeg('input', stream);
    for (const stream of outputs) addMatrixLeg('output', stream);
  }

  // ---- mix rows ------------------------------------------------------

  // Taps to the engine's mix-row text: "source@Q16.16 gain" joined with ",",
  // "-" for a muted channel; null when a tap cannot be sent.
  function encodeMixRow(taps, max) {
    if (taps.length === 0) return '-';
    const seen = new Set();
    const parts = [];
    for (const tap of taps) {
      const source = tap.source;
      const gain = tap.gain;
      if (!Number.isInteger(source) || source < 1 || source > max || seen.has(source)) return null;
      seen.add(source);
      // Halves round away from zero on both signs.
      const q16 = Math.sign(gain) * Math.round(Math.abs(gain) * 65536);
      if (typeof gain !== 'number' || Number.isNaN(q16) || q16 === 0 || Math.abs(gain) > 4) return null;
      parts.push(`${source}@${q16}`);
    }
    return parts.join(',');
  }

  function decodeMixRow(text) {
    if (text === '-') return [];
    return String(text).split(',').map((tap) => {
      const [source, gain] = tap.split('@');
      return { source: Number(source), gain: Number(gain) / 65536 };
    });
  }

  function renderMixRow(index, label, inputCount) {
    const taps = mixRows[index];
    const row = make('fieldset', 'mix-row');
    row.append(make('legend', '', label));
    const fields = [];
    const check = () => {
      const message = encodeMixRow(taps, inputCount) === null ? TEXT.mixRowInvalid : '';
      for (const field of fields) field.setCustomValidity(message);
    };
    taps.forEach((tap, t) => {
      const line = make('div', 'mix-tap');
      const source = numberField('Source channel', { min: 1, max: inputCount, step: 1 }, tap.source);
      const gain = numberField('Gain', { min: -4, max: 4, step: 'any' }, tap.gain);
      source.input.addEventListener('input', () => { tap.source = numberOf(source.input); check(); });
      gain.input.addEventListener('input', () => { tap.gain = numberOf(gain.input); check(); });
      const remove = make('button', '', 'Remove');
      remove.type = 'button';
      remove.setAttribute('aria-label', `Remove source ${t + 1} from ${label}`);
      remove.addEventListener('click', () => {
        taps.splice(t, 1);
        markDirty();
        renderMap();
      });
      fields.push(source.input, gain.input);
      line.append(source.label, gain.label, remove);
      row.append(line);
    });
    if (taps.length === 0) row.append(make('p', '', 'Muted'));
    const add = make('button', '', 'Add source');
    add.type = 'button';
    add.disabled = taps.length >= Math.min(inputCount, 64);
    add.addEventListener('click', () => {
      const used = new Set(taps.map((tap) => tap.source));
      let source = 1;
      while (source < inputCount && used.has(source)) source += 1;
      taps.push({ source, gain: taps.length === 0 ? 1 : 0.5 });
      markDirty();
      renderMap();
    });
    row.append(add);
    check();
    return row;
  }

  function numberField(text, limits, value) {
    const label = make('label');
    const input = make('input');
    input.type = 'number';
    input.min = String(limits.min);
    input.max = String(limits.max);
    input.step = String(limits.step);
    input.required = true;
    if (Number.isFinite(value)) input.value = String(value);
    label.append(make('span', '', text), input);
    return { label, input };
  }

  // ---- channel-map grid ----------------------------------------------

  function gridMessage(text) {
    mapFields.classList.remove('mix-layout');
    mapFields.replaceChildren(make('p', '', text));
  }

  function mapNumberField(index, labelText, inputCount) {
    const { label, input } = numberField(labelText, { min: 1, max: inputCount, step: 1 }, routeMap[index]);
    label.className = 'map-cell';
    const store = () => { routeMap[index] = numberOf(input); };
    input.addEventListener('input', store);
    input.addEventListener('change', store);
    return label;
  }

  function mapSelect(index, inputCount, repack) {
    const label = make('label', 'map-cell');
    const select = make('select');
    for (let j = 1; j <= inputCount; j += 1) {
      const text = repack ? `Input ${Math.ceil(j / 2)} · ${j % 2 === 1 ? 'Left' : 'Right'}` : `Input ${j}`;
      const option = make('option', '', text);
      option.value = String(j);
      select.append(option);
    }
    const entry = routeMap[index];
    if (Number.isFinite(entry) && entry > inputCount) {
      // Kept selected until the operator picks another input.
      const option = make('option', '', `Input ${entry} (unavailable)`);
      option.value = String(entry);
      select.append(option);
    }
    select.value = String(entry);
    const store = () => { routeMap[index] = Number(select.value); };
    select.addEventListener('change', store);
    label.append(make('span', '', `Output ${index + 1}`), select);
    return label;
  }

  function renderMap(reset = false) {
    if (isMatrix()) {
      renderMatrixMap(reset);
      return;
    }
    mapFields.classList.remove('mix-layout');
    const route = read();
    const repack = direction.value === 'repack-pcm';
    const inputCount = repack ? 8 : route.input.channels;
    const outputCount = repack ? 8 : route.output.channels;
    const valid = (n) => Number.isInteger(n) && n >= 1 && n <= 8;
    if (!valid(inputCount) || !valid(outputCount)) {
      gridMessage(TEXT.gridInvalid);
      return;
    }
    if (reset) routeMap = [];
    const cells = [];
    for (let i = 0; i < outputCount; i += 1) {
      if (routeMap[i] === undefined) routeMap[i] = (i % inputCount) + 1;
      cells.push(mapSelect(i, inputCount, repack));
    }
    mapFields.replaceChildren(...cells);
  }

  function renderMatrixMap(reset) {
    const layout = matrixLayout();
    matrixLegs.forEach((leg, i) => {
      const { start, end, count } = layout[i];
      setText(leg.help, count === 0 ? 'Enter a valid channel count.'
        : count === 1 ? `Source channel ${start}` : `Source channels ${start}–${end}`);
    });
    const inputCount = layout.length ? layout[layout.length - 1].end : 0;

    const widths = [numberOf(outputChannels), ...matrixOutputs.map((leg) => numberOf(leg.channels))];
    const outputCount = widths.reduce((sum, width) => sum + width, 0);
    let before = widths[0];
    matrixOutputs.forEach((leg, i) => {
      setText(leg.help, Number.isInteger(before) ? `First mapped output channel: ${before + 1}` : '');
      before += widths[i + 1];
    });

    const mixing = matrixMix.checked;
    if (outputCount > MAX_MAPPED_CHANNELS) outputChannels.setCustomValidity(TEXT.matrixTooWide);
    else if (mixing && (widths.length > 1 || inputCount > MAX_MAPPED_CHANNELS)) outputChannels.setCustomValidity(TEXT.mixShape);
    else outputChannels.setCustomValidity('');

    if (inputCount === 0 || widths.some((w) => !Number.isInteger(w) || w < 1) || outputCount > MAX_MAPPED_CHANNELS) {
      gridMessage(outputCount > MAX_MAPPED_CHANNELS ? TEXT.gridTooWide : TEXT.gridInvalid);
      return;
    }
    if (reset) {
      routeMap = [];
      if (mixing) mixRows = [];
    }
    const cells = [];
    let stream = 0;
    let channelInStream = 0;
    for (let i = 0; i < outputCount; i += 1) {
      if (routeMap[i] === undefined) routeMap[i] = (i % inputCount) + 1;
      if (mixing) {
        if (mixRows[i] === undefined) mixRows[i] = [{ source: routeMap[i], gain: 1 }];
        cells.push(renderMixRow(i, `Output channel ${i + 1}`, inputCount));
        continue;
      }
      while (channelInStream >= widths[stream]) {
        stream += 1;
        channelInStream = 0;
      }
      channelInStream += 1;
      const label = widths.length === 1 ? `Output ${i + 1} source channel`
        : `Stream ${stream + 1}, channel ${channelInStream} source`;
      cells.push(mapNumberField(i, label, inputCount));
    }
    mapFields.classList.toggle('mix-layout', mixing);
    mapFields.replaceChildren(...cells);
  }

  // ---- form to route and back ----------------------------------------

  function readStream(leg, format, rate, channels) {
    return {
      address: leg.address.value.trim(),
      port: Number(leg.port.value),
      interface: leg.interface.value.trim(),
      format,
      rate,
      channels,
      pt: Number(leg.pt.value),
    };
  }

  function withPathB(stream, block) {
    const pathB = readOptional(block);
    if (pathB) stream.path_b = pathB;
    return stream;
  }

  function read() {
    const d = direction.value;
    const [inFormat, outFormat] = getFormats();
    const restore = restoreBox.checked;

    if (d === 'repack-pcm-matrix') {
      const streams = (list, format) =>
        list.map((leg) => withPathB(readStream(leg, format, 48000, Number(leg.channels.value)), leg.secondary));
      const inputs = streams(matrixLegs, inFormat);
      const additional = streams(matrixOutputs, inFormat);
      const output = withPathB(readStream(legs.output, outFormat, 48000, Number(outputChannels.value)), matrixOutputB);
      const width = output.channels + additional.reduce((sum, s) => sum + s.channels, 0);
      const sourceCount = inputs.reduce((sum, s) => sum + s.channels, 0);
      const route = {
        input: inputs[0],
        output,
        frames: Number(matrixFrames.value),
        map: routeMap.slice(0, width),
        mode: 'repack_pcm_matrix',
        repack_inputs: inputs.slice(1),
      };
      if (additional.length) route.additional_outputs = additional;
      if (matrixMix.checked) {
        route.map = Array.from({ length: width }, (_, i) => (i % sourceCount) + 1);
        route.mix = Array.from({ length: width }, (_, i) => encodeMixRow(mixRows[i] ?? [], sourceCount));
      }
      route.restore = restore;
      return route;
    }

    if (d === 'repack-pcm') {
      return {
        input: withPathB(readStream(legs.input, inFormat, 48000, 2), repackSecondary[0]),
        output: withPathB(readStream(legs.output, outFormat, 48000, 8), repackSecondary[4]),
        frames: 48,
        map: routeMap.slice(0, 8),
        mode: 'repack_pcm',
        repack_inputs: repackLegs.map((leg, i) =>
          withPathB(readStream(leg, inFormat, 48000, 2), repackSecondary[i + 1])),
        restore,
      };
    }

    const inRate = packetRate(inFormat, 'input');
    const outRate = packetRate(outFormat, 'output');
    const count = Number(outputChannels.value);
    return {
      input: readStream(legs.input, inFormat, inRate, Number(legs.input.channels.value)),
      output: readStream(legs.output, outFormat, outRate, count),
      input_b: readOptional(secondary.input),
      output_b: readOptional(secondary.output),
      // The output-timing checkbox is never enabled, so a route never asks for it.
      timing: null,
      frames: outRate / 1000,
      map: routeMap.slice(0, count),
      restore,
    };
  }

  function loadDraft(route) {
    const input = isObject(route.input) ? route.input : {};
    const output = isObject(route.output) ? route.output : {};
    const repackInputs = Array.isArray(route.repack_inputs) ? route.repack_inputs : [];
    const additional = Array.isArray(route.additional_outputs) ? route.additional_outputs : [];
    const mode = route.mode ?? null;

    fillStream(legs.input, input);
    fillStream(legs.output, output);
    loadOptional(secondary.input, route.input_b ?? null);
    loadOptional(secondary.output, route.output_b ?? null);

    if (mode === 'repack_pcm') {
      repackLegs.forEach((leg, i) => { if (isObject(repackInputs[i])) fillStream(leg, repackInputs[i]); });
      const owners = [input, repackInputs[0], repackInputs[1], repackInputs[2], output];
      repackSecondary.forEach((block, i) => loadOptional(block, isObject(owners[i]) ? owners[i].path_b ?? null : null));
    } else {
      for (const block of repackSecondary) loadOptional(block, null);
    }

    if (mode === 'repack_pcm_matrix') {
      loadMatrix([input, ...repackInputs], additional);
      loadOptional(matrixOutputB, output.path_b ?? null);
    } else {
      loadMatrix([], []);
      loadOptional(matrixOutputB, null);
    }

    matrixFrames.value = mode === 'repack_pcm_matrix' ? String(route.frames) : '6';
    matrixMix.checked = route.mix !== undefined && route.mix !== null;
    mixRows = Array.isArray(route.mix) ? route.mix.map(decodeMixRow) : [];

    const inAm = input.format === 'am824';
    const outAm = output.format === 'am824';
    if (mode === 'repack_pcm_matrix') direction.value = 'repack-pcm-matrix';
    else if (mode === 'repack_pcm') direction.value = 'repack-pcm';
    else direction.value = `${inAm ? 'aes3' : 'pcm'}-to-${outAm ? 'aes3' : 'pcm'}`;

    pcmFormat.value = !inAm ? input.format : !outAm ? output.format : 'l24';
    pcmRate.value = String(inAm ? output.rate : input.rate);
    pcmOutputFormat.value = outAm ? 'l24' : output.format;
    pcmOutputRate.value = String(output.rate);
    outputChannels.value = output.channels ?? '';
    restoreBox.checked = route.restore === true;
    ptpEnable.checked = false;

    routeMap = Array.isArray(route.map) ? route.map.slice() : [];
    refreshChannelConstraints();
    renderMap();
    draftLoaded = true;
  }

  // ---- form events ---------------------------------------------------

  function markDirty() {
    dirty = true;
    paint();
  }

  form.addEventListener('input', () => markDirty());

  form.addEventListener('change', (event) => {
    const target = event.target;
    if (target === direction) {
      refreshChannelConstraints();
      renderMap(true);
    } else if ([pcmFormat, pcmRate, pcmOutputFormat, pcmOutputRate, matrixFrames].includes(target)) {
      refreshChannelConstraints();
    } else if (target === legs.input.channels || target === outputChannels || target === matrixMix) {
      refreshChannelConstraints();
      renderMap();
    } else if (isMatrix() && matrixLegs.concat(matrixOutputs).some((leg) => leg.channels === target)) {
      renderMap();
    }
  });

  function changeMatrixStreams(change) {
    change();
    markDirty();
    refreshChannelConstraints();
    renderMap();
  }

  $('matrix-add').addEventListener('click', () => {
    if (matrixLegs.length >= MATRIX_MAX_INPUTS) return;
    changeMatrixStreams(() => addMatrixLeg('input'));
  });
  $('matrix-output-add').addEventListener('click', () => {
    if (matrixOutputs.length >= MATRIX_MAX_OUTPUTS) return;
    changeMatrixStreams(() => addMatrixLeg('output'));
  });
  $('matrix-remove').addEventListener('click', () => {
    if (matrixLegs.length <= 1) return;
    changeMatrixStreams(() => matrixLegs.pop().root.remove());
  });
  $('matrix-output-remove').addEventListener('click', () => {
    if (matrixOutputs.length === 0) return;
    changeMatrixStreams(() => matrixOutputs.pop().root.remove());
  });
  $('reset-map').addEventListener('click', () => {
    markDirty();
    renderMap(true);
  });

  function inputChannelCount(route) {
    if (route.mode === 'repack_pcm_matrix') {
      return [route.input, ...route.repack_inputs].reduce((sum, s) => sum + s.channels, 0);
    }
    if (route.mode === 'repack_pcm') return 8;
    return route.input.channels;
  }

  form.addEventListener('submit', (event) => {
    // First, whatever follows: the page must never navigate away, or a save
    // that is ignored or refused would reload the page and lose the edits.
    event.preventDefault();
    if (!online || busy) return;
    if (!form.checkValidity()) {
      form.reportValidity();
      return;
    }
    const route = read();
    const inputs = inputChannelCount(route);
    if (!route.map.every((entry) => Number.isInteger(entry) && entry >= 1 && entry <= inputs)) {
      status(TEXT.unavailableMap, true);
      return;
    }
    mutate(actions.save, { route });
  });

  startButton.addEventListener('click', () => mutate(actions.start, {}));
  stopButton.addEventListener('click', () => mutate(actions.stop, {}));

  // ---- command loop --------------------------------------------------

  const actions = {
    save: { command: 'bridge_configure', forceLoad: true, done: TEXT.saved },
    start: { command: 'bridge_start', forceLoad: false, done: TEXT.startRequested },
    stop: { command: 'bridge_stop', forceLoad: false, done: TEXT.stopRequested },
  };

  async function poll() {
    const epoch = pollEpoch;
    try {
      let snapshot;
      try {
        snapshot = await callHost('bridge_state', {});
      } catch (error) {
        // A poll that overlapped an action says nothing about the link.
        if (epoch === pollEpoch && !busy) {
          online = false;
          paint();
        }
        return;
      }
      if (epoch === pollEpoch && !busy) adopt(snapshot);
    } finally {
      // Measured from completion, so polls never overlap; scheduled here so
      // that nothing a snapshot does to painting can stop the loop.
      window.setTimeout(poll, POLL_INTERVAL_MS);
    }
  }

  async function mutate(action, data) {
    if (!online || busy) return;
    busy = true;
    pollEpoch += 1;
    try {
      status('');
      paint();
      let snapshot;
      try {
        snapshot = await callHost(action.command, data);
      } catch (error) {
        if (isTransportFailure(error)) {
          online = false;
          status(TEXT.notConfirmed, true);
        } else {
          status(refusalText(error), true);
        }
        return;
      }
      adopt(snapshot, action.forceLoad);
      status(action.done);
    } finally {
      // Both changes of pollEpoch drop any poll that overlapped the action.
      busy = false;
      pollEpoch += 1;
      paint();
    }
  }

  function adopt(snapshot, forceLoad = false) {
    current = snapshot;
    online = true;
    const route = has(snapshot, 'route') ? snapshot.route : null;
    const key = JSON.stringify(route ?? null);
    if (forceLoad || !draftLoaded || (!dirty && key !== savedKey)) {
      const source = isObject(route) ? route : has(snapshot, 'defaults') ? snapshot.defaults : null;
      if (isObject(source)) loadDraft(source);
      dirty = false;
    }
    savedKey = key;
    paint();
  }

  function status(message, error = false) {
    const line = $('action-status');
    setText(line, message);
    line.classList.toggle('error', error);
  }

  // ---- painting ------------------------------------------------------

  function paint() {
    const S = online && isObject(current) ? current : {};
    const state = typeof S.state === 'string' ? S.state : undefined;
    const route = isObject(S.route) ? S.route : null;
    const stats = isObject(S.stats) ? S.stats : {};

    const badge = $('connection');
    badge.classList.toggle('online', online);
    setText(badge, online ? 'Native Quillon connected' : 'Native Quillon offline');

    ptpEnable.disabled = true;

    const active = state === 'starting' || state === 'running' || state === 'stopping';
    configuration.disabled = !online || busy || active;
    startButton.disabled = !online || busy || active || !route || dirty;
    stopButton.disabled = !online || busy || !active || state === 'stopping';

    setText($('engine'), stateName.get(state) ?? 'Unknown');
    setText($('engine-note'), typeof S.error === 'string' && S.error !== ''
      ? S.error : engineNotes.get(state) ?? 'Runtime state unavailable.');

    paintRouteStrip(route);

    setText($('draft-state'), dirty ? 'Unsaved changes' : route ? 'Route saved' : 'No saved route');

    paintLiveHealth(S);

    const hasMetrics = metrics.some(([key]) => has(stats, key));
    setText($('health-note'), !online ? 'Controller unavailable; bridge health is unknown.'
      : hasMetrics ? (state === 'running' ? 'Counters from the current process.' : 'Last reported counters; not live.')
        : 'No runtime statistics yet.');

    paintCounters(stats);
    paintRedundancy(S);
    paintRepackHealth(stats, state);
    paintTimeline(S);
  }

  function legNote(leg, pathB) {
    if (!isObject(leg)) return 'No confirmed route.';
    if (isObject(pathB)) return `A ${leg.address}:${leg.port} · B ${pathB.address}:${pathB.port} · PT ${leg.pt}`;
    return `${leg.address}:${leg.port} · PT ${leg.pt}`;
  }

  function legSummary(leg) {
    return isObject(leg) ? `${formatName.get(leg.format) ?? String(leg.format)} · ${leg.channels} ch` : '—';
  }

  function paintRouteStrip(route) {
    const input = route && isObject(route.input) ? route.input : null;
    const output = route && isObject(route.output) ? route.output : null;
    let inputSummary = route ? legSummary(input) : '—';
    let outputSummary = route ? legSummary(output) : '—';
    let inputNote = route ? legNote(input, input?.path_b ?? route.input_b) : 'No confirmed route.';
    let outputNote = route ? legNote(output, output?.path_b ?? route.output_b) : 'No confirmed route.';

    if (route) {
      const repackInputs = Array.isArray(route.repack_inputs) ? route.repack_inputs : [];
      const inputFormat = formatName.get(input?.format) ?? String(input?.format);
      if (route.mode === 'repack_pcm_matrix') {
        inputSummary = `${inputFormat} · ${1 + repackInputs.length} streams`;
        inputNote = 'Source channels numbered in input order';
        const streams = 1 + (Array.isArray(route.additional_outputs) ? route.additional_outputs.length : 0);
        if (streams > 1) {
          outputSummary = `${formatName.get(output?.format) ?? String(output?.format)} · ${streams} streams`;
          outputNote = `${Array.isArray(route.map) ? route.map.length : 0} mapped channels across outputs`;
        }
      } else if (route.mode === 'repack_pcm') {
        inputSummary = `${inputFormat} · 4 × stereo`;
        const withB = [input, ...repackInputs].filter((s) => isObject(s) && isObject(s.path_b)).length;
        inputNote = withB === 0 ? 'Four independently selected endpoints' : `${withB} of 4 inputs with a redundant B path`;
      }
    }

    setText($('input-summary'), inputSummary);
    setText($('output-summary'), outputSummary);
    setText($('input-note'), inputNote);
    setText($('output-note'), outputNote);

    if (route) {
      const inRate = Number(input?.rate);
      const outRate = Number(output?.rate);
      setText($('profile-summary'), `${inRate / 1000} → ${outRate / 1000} kHz`);
      setText($('profile-note'), `${packetIntervals.get(route.frames) ?? '—'} · ${
        inRate === outRate ? 'Same-rate conversion' : 'Sample-rate conversion'}`);
    } else {
      setText($('profile-summary'), '—');
      setText($('profile-note'), 'No confirmed route.');
    }
  }

  function paintLiveHealth(S) {
    const H = isObject(S.health) ? S.health : {};
    const state = S.state;
    const route = isObject(S.route) ? S.route : null;

    let text;
    if (!online) text = 'Controller offline';
    else if (state === 'failed') text = 'Error';
    else if (state === 'running') {
      text = H.live === true ? activityLabels.get(H.state) ?? 'Waiting for RTP' : 'Waiting for live counters';
    } else text = stateName.get(state) ?? 'Unknown';
    if (state === 'running' && route && isObject(route.input_b) &&
        typeof S.input_health === 'string' && S.input_health !== 'waiting' && redundancyShort.has(S.input_health)) {
      text += ` · ${redundancyShort.get(S.input_health)}`;
    }
    const liveRoute = $('live-route');
    setText(liveRoute, text);
    liveRoute.classList.toggle('error', state === 'failed' || H.state === 'idle' || H.state === 'invalid');

    const rates = isObject(H.rates) ? H.rates : {};
    const rate = (value) => (typeof value === 'number' && Number.isFinite(value) ? `${grouped(value)} pkt/s` : '—');
    setText($('live-rx'), rate(rates.input));
    setText($('live-tx'), rate(rates.output));

    const alerts = Array.isArray(H.alerts) ? H.alerts : [];
    const alertList = $('live-alerts');
    if (needsRebuild(alertList, JSON.stringify(alerts))) {
      alertList.replaceChildren(...alerts.map((alert) => make('li', '', String(alert))));
    }

    paintMeters(H, route);
  }

  function peakDb(value) {
    return 20 * Math.log10(value / FULL_SCALE);
  }

  // Full scale as the host marks it (8388607 for L24, 8388352 for L16) lies a
  // hair under 0 dB and must read 0.0, not -0.0.
  function dbText(value) {
    if (typeof value !== 'number' || value <= 0) return MINUS_INFINITY;
    const text = peakDb(value).toFixed(1);
    return text === '-0.0' ? '0.0' : text;
  }

  function paintMeters(H, route) {
    const meters = isObject(H.meters) ? H.meters : {};
    const repacked = route !== null && (route.mode === 'repack_pcm' || route.mode === 'repack_pcm_matrix');
    const outputGroups = route
      ? [route.output, ...(Array.isArray(route.additional_outputs) ? route.additional_outputs : [])]
        .map((stream) => (isObject(stream) ? Number(stream.channels) || 0 : 0))
      : [];
    const inputMeters = Array.isArray(meters.input) ? meters.input : [];
    const outputMeters = Array.isArray(meters.output) ? meters.output : [];
    const inputCount = repacked ? inputMeters.length : route && isObject(route.input) ? Number(route.input.channels) || 0 : 0;
    const outputCount = outputGroups.reduce((sum, n) => sum + n, 0);

    const grid = $('audio-meter-grid');
    if (!needsRebuild(grid, JSON.stringify([[inputCount, outputCount], meters, outputGroups, repacked]))) return;

    const box = (title, count, emptyText, rowFor) => {
      const section = make('section', 'meter-box');
      section.append(make('h3', '', title));
      if (count === 0) section.append(make('p', '', emptyText));
      for (let i = 0; i < count; i += 1) section.append(rowFor(i));
      return section;
    };

    const row = (label, accessibleName, entry) => {
      const line = make('div', 'meter-row');
      const bar = make('progress');
      bar.max = 60;
      const peak = isObject(entry) ? entry.peak : undefined;
      bar.value = typeof peak === 'number' && peak > 0 ? Math.max(0, 60 + peakDb(peak)) : 0;
      bar.setAttribute('aria-label', accessibleName);
      const text = make('span', 'meter-text');
      if (isObject(entry)) {
        text.textContent = `${dbText(entry.peak)} dBFS · Hold ${dbText(entry.hold)}${entry.full_scale === true ? ' · FS' : ''}`;
        text.classList.toggle('meter-full-scale', entry.full_scale === true);
      } else {
        text.textContent = 'No samples';
      }
      line.append(make('span', 'meter-label', label), bar, text);
      return line;
    };

    const inputBox = box('Input channels', inputCount,
      repacked ? 'Per-channel input meters are not reported in repack mode.' : 'No saved route.',
      (i) => row(`Ch ${i + 1}`, `input channel ${i + 1} signal level`, inputMeters[i]));

    const severalGroups = outputGroups.length > 1;
    const outputBox = box('Output channels', outputCount, 'No saved route.', (i) => {
      if (!severalGroups) return row(`Ch ${i + 1}`, `output channel ${i + 1} signal level`, outputMeters[i]);
      let group = 0;
      let within = i;
      while (within >= outputGroups[group]) {
        within -= outputGroups[group];
        group += 1;
      }
      const label = `Out ${group + 1} · Ch ${within + 1}`;
      return row(label, `${label} signal level`, outputMeters[i]);
    });

    grid.replaceChildren(inputBox, outputBox);
  }

  function paintCounters(stats) {
    const list = $('counters');
    if (!needsRebuild(list, JSON.stringify(stats))) return;
    list.replaceChildren(...metrics.map(([key, label]) => {
      const item = make('div');
      item.append(make('dt', '', label), make('dd', '', has(stats, key) ? grouped(stats[key]) : '—'));
      return item;
    }));
  }

  function paintRedundancy(S) {
    const route = isObject(S.route) ? S.route : null;
    const stats = isObject(S.stats) ? S.stats : {};
    const running = S.state === 'running';
    const inputHealth = S.input_health;
    const line = $('redundancy-health');
    const hasInputB = route !== null &&
      (isObject(route.input_b) || (isObject(route.input) && isObject(route.input.path_b)));
    let text = '';
    if (hasInputB) {
      text = running ? redundancyTexts.get(inputHealth) ?? 'Waiting for redundant path status.'
        : 'Redundant input configured; not active.';
    }
    setText(line, text);
    line.classList.toggle('error', hasInputB && running &&
      (inputHealth === 'degraded_a' || inputHealth === 'degraded_b' || inputHealth === 'both_down'));

    const panels = $('path-counters');
    const values = pathNames.map(([key]) => (has(stats, key) ? stats[key] : null) ?? null);
    if (!needsRebuild(panels, JSON.stringify([running, ...values]))) return;
    const built = [];
    pathNames.forEach(([, name], i) => {
      const value = values[i];
      if (value === null) return;
      const panel = make('section', 'path-panel');
      const list = make('dl');
      if (isObject(value)) {
        for (const [field, fieldValue] of Object.entries(value)) {
          if (!pathFieldLabels.has(field)) continue;
          const item = make('div');
          const shown = field === 'active' ? (running ? (fieldValue ? 'Yes' : 'No') : '—') : grouped(fieldValue);
          item.append(make('dt', '', pathFieldLabels.get(field)), make('dd', '', shown));
          list.append(item);
        }
      }
      panel.append(make('h4', '', name), list);
      built.push(panel);
    });
    panels.replaceChildren(...built);
  }

  function paintRepackHealth(stats, state) {
    const list = $('repack-health');
    if (!Array.isArray(stats.inputs)) {
      list.hidden = true;
      list.replaceChildren();
      return;
    }
    const shown = (object, key) => (has(object, key) ? String(object[key]) : '—');
    const legActivity = state === 'running' || state === 'starting';
    const items = stats.inputs.map((input, i) => {
      const item = make('li', '', `Input ${i + 1}: ${shown(input, 'accepted')} accepted · ${
        shown(input, 'missing')} missing · ${shown(input, 'rejected')} rejected`);
      const inputLegs = isObject(input) && Array.isArray(input.legs) ? input.legs : [];
      if (inputLegs.length) {
        const nested = make('ul');
        inputLegs.forEach((leg, j) => {
          let text = `Path ${j === 0 ? 'A' : 'B'}: ${shown(leg, 'received')} received · ${
            shown(leg, 'duplicates')} duplicates · ${shown(leg, 'rejected')} rejected`;
          if (legActivity && isObject(leg) && typeof leg.active === 'boolean') {
            text += leg.active ? ' · Active' : ' · No recent packets';
          }
          nested.append(make('li', '', text));
        });
        item.append(nested);
      }
      return item;
    });
    const outputs = Array.isArray(stats.outputs) ? stats.outputs : [];
    outputs.forEach((output, j) => {
      items.push(make('li', '', `Output ${j === 0 ? 'A' : 'B'}: ${shown(output, 'sent')} sent · ${
        shown(output, 'send_errors')} send errors`));
    });
    list.replaceChildren(...items);
    list.hidden = false;
  }

  function paintTimeline(S) {
    const entries = Array.isArray(S.timeline) ? S.timeline : [];
    const list = $('events');
    if (!needsRebuild(list, JSON.stringify(entries))) return;
    if (entries.length === 0) {
      list.replaceChildren(make('li', '', 'No events reported.'));
      return;
    }
    list.replaceChildren(...entries.slice().reverse().map((entry) => {
      const item = make('li');
      const at = isObject(entry) ? entry.at : undefined;
      if (isObject(entry) && entry.level === 'warning') item.className = 'timeline-warning';
      if (typeof at === 'number' && Number.isFinite(at)) {
        const instant = new Date(at);
        // Beyond the range a Date can hold there is no time of day to show.
        if (!Number.isNaN(instant.getTime())) {
          const time = make('time', '', instant.toLocaleTimeString());
          time.dateTime = instant.toISOString();
          item.append(time);
        }
      }
      item.append(make('span', 'timeline-message', isObject(entry) ? String(entry.message ?? '') : ''));
      return item;
    }));
  }

  // ---- start ---------------------------------------------------------

  ptpEnable.disabled = true;
  poll();
})();
