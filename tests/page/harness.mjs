// Test vocabulary for the operator page: Debian's chromium driven by
// playwright-core, the page and the host shim taken from the test host (the
// program's own packed files, policy header and shim bytes), and host calls
// carried from the page to the test host's real command dispatcher.
//
// The test host is a C++ program (page_test_host) that speaks one JSON line
// per request on its standard input and output. Each open page gets a
// HostLink whose calls a test can hold, drop or delay.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, rm, writeFile, chmod, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const ORIGIN = 'https://app.kestova.test';
export const HOST_BIN = process.env.PAGE_TEST_HOST;
export const ENGINE_BIN = process.env.QUILLON_MEDIA;
export const ARTIFACTS = process.env.PAGE_TEST_ARTIFACTS ?? path.join(tmpdir(), 'kestova-page-artifacts');

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: 60_000,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-default-apps',
      '--disable-sync',
      '--no-first-run',
      '--disable-dev-shm-usage',
    ],
  });
}

// One test host process: a real Bridge over a route.json in its own temp
// directory and an engine (the real QuillonMedia or a fake script).
export class TestHost {
  static async start({ engine = ENGINE_BIN, fakeEngine } = {}) {
    const dir = await mkdtemp(path.join(tmpdir(), 'kestova-page-'));
    let enginePath = engine;
    if (fakeEngine !== undefined) {
      enginePath = path.join(dir, 'fake-engine.sh');
      await writeFile(enginePath, fakeEngine);
      await chmod(enginePath, 0o755);
    }
    const host = new TestHost(dir, enginePath);
    await host.request({ op: 'hello' });
    return host;
  }

  constructor(dir, enginePath) {
    this.dir = dir;
    this.routePath = path.join(dir, 'config', 'route.json');
    this.enginePath = enginePath;
    this.child = spawn(HOST_BIN, ['--route', this.routePath, '--engine', enginePath], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.nextId = 1;
    this.pending = new Map();
    this.exited = once(this.child, 'exit');
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const waiter = this.pending.get(answer.id);
      if (!waiter) return;
      this.pending.delete(answer.id);
      if (answer.failure) waiter.reject(new Error(answer.failure));
      else waiter.resolve(answer);
    });
    this.child.on('exit', () => {
      for (const waiter of this.pending.values()) waiter.reject(new Error('test host exited'));
      this.pending.clear();
    });
  }

  request(body) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, ...body })}\n`);
    });
  }

  // The host's reply to one message of the shim, as the shim receives it.
  async post(message) {
    return (await this.request({ op: 'post', message })).reply;
  }

  // The reply to one page command, posted as the shim posts it.
  invoke(command, args) {
    return this.post(JSON.stringify({ command, args }));
  }

  async snapshot() {
    return JSON.parse(await this.invoke('bridge_state', {})).ok;
  }

  async file(pathname) {
    return this.request({ op: 'file', path: pathname });
  }

  async shim() {
    return (await this.request({ op: 'shim' })).script;
  }

  async routeFile() {
    try {
      return await readFile(this.routePath, 'utf8');
    } catch {
      return null;
    }
  }

  // Sends RTP to the engine's input from the test host: L24 or L16 frames
  // with one fixed sample value per channel, at one packet per millisecond.
  async sendRtp(options) {
    return this.request({ op: 'send_rtp', ...options });
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 15_000);
      await this.exited;
      clearTimeout(timer);
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}

// The host for one test.
export const startHost = (options = {}) => TestHost.start(options);

// Carries the page's host calls to a TestHost. By default each call is
// answered as the host answers it; a test can take over the next calls with
// intercept(), which hands it each call to hold, drop or answer.
export class HostLink {
  constructor(host) {
    this.host = host;
    this.calls = [];
    this.interceptors = [];
  }

  // fn(call) returns a promise of the reply text (or rejects to make the
  // post fail); call.forward() gets the host's own reply.
  intercept(fn) {
    this.interceptors.push(fn);
    return () => { this.interceptors = this.interceptors.filter((f) => f !== fn); };
  }

  async post(message) {
    const { command, args } = JSON.parse(message);
    const call = { command, args, at: Date.now(), forward: () => this.host.post(message) };
    this.calls.push(call);
    const interceptor = this.interceptors[this.interceptors.length - 1];
    return interceptor ? interceptor(call) : call.forward();
  }

  commands() {
    return this.calls.map((c) => c.command);
  }
}

// A promise with its resolve and reject, for holding a host answer.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// Opens the page at the fixed origin, its files and policy from the host.
// shim false leaves out both the fake webkit channel and the shim: the page
// then finds no invoke function.
export async function openPage(browser, host, { width = 1240, height = 940, shim = true, clock = false } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    locale: 'en-US',
    timezoneId: 'UTC',
    serviceWorkers: 'block',
  });
  const link = new HostLink(host);
  const errors = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort('blockedbyclient');
    const answer = await host.file(url.pathname);
    if (answer.status !== 200) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({
      status: 200,
      headers: answer.headers,
      body: Buffer.from(answer.body_base64, 'base64'),
    });
  });
  if (shim) {
    await context.exposeBinding('__kestovaTestPost', (_source, message) => link.post(message));
    await context.addInitScript(() => {
      const post = window.__kestovaTestPost;
      window.webkit = { messageHandlers: { kestovaHost: { postMessage: (message) => post(message) } } };
    });
    await context.addInitScript({ content: await host.shim() });
  }
  // Every policy violation the page causes is kept for the test to check.
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  if (clock) {
    // A stopped fake clock: timers fire only when the test moves it.
    await page.clock.install({ time: new Date('2026-01-05T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'));
  }
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(new Error(message.text()));
  });
  await page.goto(`${ORIGIN}/index.html`);
  return { context, page, link, errors };
}

export const policyViolations = (page) => page.evaluate(() => window.__policyViolations);

// Text of an element by id, as the operator sees it.
export const text = (page, id) => page.locator(`#${id}`).evaluate((element) => element.textContent);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value or `ms` pass.
export async function until(probe, ms = 10_000, step = 50) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) throw new Error(`condition not met within ${ms} ms (last: ${JSON.stringify(last)})`);
    await sleep(step);
  }
}
