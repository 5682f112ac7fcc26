// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the browser tests: a server in a throw-away folder, the system Chromium driven
// through playwright-core, checks that fail with a clear "FAIL: ..." line, and cleanup that runs
// however a test ends.
//
// run.sh sets the environment: ZR_SERVER, ZR_TEMPLATES, ZR_COMMON (the test's arguments) and
// ZR_BROWSER_DEPS (the folder holding node_modules); ctest adds ZR_COLL (the zrcoll program, for
// looking inside the collections a test made), ZR_MAILBRIDGE (the mail module) and ZR_ICON (the
// product's icon, which the server serves from its program folder as /favicon.ico). Optional:
// ZR_CHROMIUM (default /usr/bin/chromium), ZR_SCREENSHOTS (where screenshots go; default the
// work folder of the last server started) and ZR_KEEP_WORK=1 (leave the work folders behind to
// look at; they are removed otherwise, whatever the outcome).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const deps = process.env.ZR_BROWSER_DEPS;
if (!deps) throw new Error('ZR_BROWSER_DEPS is not set: run the test through tests/browser/run.sh');
const { chromium } = createRequire(path.join(deps, 'package.json'))('playwright-core');

const execFileAsync = promisify(execFile);
const servers = new Set();
const browsers = new Set();
let lastWork = os.tmpdir();

export class Failure extends Error {}

export function fail(message) {
  throw new Failure(message);
}

export function check(condition, message) {
  if (!condition) fail(message);
}

export function checkEqual(actual, expected, what) {
  if (actual !== expected) {
    fail(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const lines = (text) => (text === '' || text.endsWith('\n') ? text : `${text}\n`);

// A server with its own program folder (home) and per-user folders, all inside one temporary work
// folder. fulltext holds more keys of the [Fulltext] section, e.g. "Extensions=txt html\n" (a
// second [Fulltext] section would be ignored: the first one of a name counts), serverKeys more
// keys of the [Server] section, e.g. "LanguageList=en cs\n"; extraConfig is
// appended to zrsrv.cfg, e.g. "[Indexers]\nFS=fsindex.hts\n". modules are libraries copied into
// the program folder, where the server loads its modules from.
export async function startServer({
  zrserver = process.env.ZR_SERVER,
  templates = process.env.ZR_TEMPLATES,
  common = process.env.ZR_COMMON,
  fulltext = '',
  serverKeys = '',
  extraConfig = '',
  modules = [],
} = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zr-browser-'));
  lastWork = work;
  const home = path.join(work, 'home');
  const config = path.join(work, 'config');
  fs.cpSync(templates, path.join(home, 'templates'), { recursive: true });
  fs.renameSync(path.join(home, 'templates', 'zr.html'), path.join(home, 'zr.html'));
  if (process.env.ZR_ICON) fs.copyFileSync(process.env.ZR_ICON, path.join(home, 'zoranel.png'));
  for (const module of modules) fs.copyFileSync(module, path.join(home, path.basename(module)));
  fs.writeFileSync(
    path.join(home, 'zrsrv.cfg'),
    `[Server]\nHttpPort=0\nMonitorNice=0\n${lines(serverKeys)}[Fulltext]\nCommon=${common}\n${lines(fulltext)}${lines(extraConfig)}`,
  );
  for (const dir of ['config', 'data', 'state']) fs.mkdirSync(path.join(work, dir));
  // Installed, the common folder sits next to the program folder, and the collections page finds
  // the collection styles there (../common from the program folder).
  fs.symlinkSync(path.resolve(common), path.join(work, 'common'));

  const env = {
    ...process.env,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(work, 'data'),
    XDG_STATE_HOME: path.join(work, 'state'),
  };
  const stdio = ['ignore', 'pipe', 'pipe'];
  const child = spawn(zrserver, ['--embedding', '--home', home], { env, stdio });
  const server = { work, home, child, log: '', stop: () => stopServer(server) };
  const keepLog = (chunk) => (server.log = (server.log + chunk).slice(-8000));
  child.stdout.on('data', keepLog);
  child.stderr.on('data', keepLog);
  child.on('error', (error) => keepLog(`${error.message}\n`));
  servers.add(server);

  const portFile = path.join(config, 'Kelmar', 'ZRServer.port');
  const written = () => fs.existsSync(portFile) && fs.statSync(portFile).size > 0;
  for (let waited = 0; !written(); waited += 100) {
    if (child.exitCode !== null || child.signalCode !== null) {
      fail(`zrserver ended at start (${child.exitCode ?? child.signalCode})`);
    }
    if (waited > 30000) fail(`zrserver wrote no port file in 30 s: ${portFile}`);
    await sleep(100);
  }
  server.port = Number(fs.readFileSync(portFile, 'utf8').trim());
  server.token = fs.readFileSync(path.join(config, 'Kelmar', 'ZRServer.token'), 'utf8').trim();
  server.base = `http://127.0.0.1:${server.port}`;
  server.config = config;
  return server;
}

// A Maildir store in a temporary folder of its own, filled by fill(folder), that the mail module
// reads as the store Personal; options of startServer that load the module and name the file
// and mail indexers. The folder is removed when the process ends.
export function mailStore(fill) {
  const mailbridge = process.env.ZR_MAILBRIDGE;
  if (!mailbridge) fail('ZR_MAILBRIDGE is not set: run the test through ctest');
  const mail = fs.mkdtempSync(path.join(os.tmpdir(), 'zr-maildir-'));
  process.on('exit', () => fs.rmSync(mail, { recursive: true, force: true }));
  const maildir = path.join(mail, 'Maildir');
  fill(maildir);
  return {
    maildir,
    modules: [mailbridge],
    extraConfig: '[Indexers]\nFS=fsindex.hts\nMAIL=mailindex.hts\n' +
      '[Modules]\nCount=1\nLoad1=#external(mailbridge.so, Init, VDKSESSION)\n' +
      'UnLoad1=#external(mailbridge.so, Shutdown)\n' +
      `[Mail]\nStoreCount=1\nName1=Personal\nPath1=${maildir}\nKind1=maildir\n`,
  };
}

// Waits until `probe` resolves to a true value; fails after ms milliseconds.
export async function until(probe, what, ms = 30000) {
  for (let waited = 0; waited < ms; waited += 250) {
    if (await probe()) return;
    await sleep(250);
  }
  fail(`waited ${ms} ms for ${what}`);
}

async function stopServer(server) {
  if (!servers.delete(server)) return;
  const { child } = server;
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await ended;
    clearTimeout(timer);
  }
  removeWork(server);
}

function removeWork(server) {
  if (process.env.ZR_KEEP_WORK === '1') console.log(`work folder kept: ${server.work}`);
  else fs.rmSync(server.work, { recursive: true, force: true });
}

// Runs zrcoll (ZR_COLL) with the given arguments and resolves to what it printed; fails when it
// fails.
export async function zrcoll(args) {
  const program = process.env.ZR_COLL;
  if (!program) fail('ZR_COLL is not set: run the test through ctest, or set it to zrcoll');
  const argv = [...args, '--common', process.env.ZR_COMMON];
  try {
    return (await execFileAsync(program, argv, { timeout: 30000 })).stdout;
  } catch (error) {
    return fail(`zrcoll ${args.join(' ')} failed: ${error.message}\n${error.stderr ?? ''}`);
  }
}

// Content-Security-Policy violations that pages report (the service forbids inline scripts and
// content from elsewhere): a case during which one is reported fails.
const policyViolations = [];
const watchedPages = new WeakSet();

function watchPolicy(page) {
  if (watchedPages.has(page)) return;
  watchedPages.add(page);
  page.on('console', (m) => {
    if (/Content Security Policy/.test(m.text())) policyViolations.push(`${page.url()}: ${m.text()}`);
  });
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.ZR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.on('page', watchPolicy);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...args) => {
    const page = await newPage(...args);
    watchPolicy(page);
    return page;
  };
  browsers.add(browser);
  browser.on('disconnected', () => browsers.delete(browser));
  return browser;
}

// Opens the user interface the way the user's desktop does: a one-time code of the server (asked
// for with the token, as the search provider does) sets the session cookie and the application
// page leads to the start page.
export async function signIn(page, server) {
  const answer = await fetch(`${server.base}/api/open-code`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}` },
  });
  if (answer.status !== 200) throw new Error(`no one-time code: HTTP ${answer.status}`);
  const { code } = await answer.json();
  await page.goto(`${server.base}/?code=${code}`);
  await page.waitForURL('**/ui/default.hts');
  await page.waitForLoadState('load');
}

export async function screenshot(page, name) {
  const dir = process.env.ZR_SCREENSHOTS || lastWork;
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name.replace(/[^\w.-]+/g, '_')}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`screenshot: ${file}`);
  return file;
}

async function cleanup() {
  for (const browser of [...browsers]) await browser.close().catch(() => {});
  for (const server of [...servers]) await stopServer(server);
}

// Last resort when the process is ended from outside: no server or folder is left behind.
process.on('exit', () => {
  for (const server of servers) {
    server.child.kill('SIGKILL');
    removeWork(server);
  }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

// Runs `setup` (its result is the context every case is given), then the cases in order. A failed
// case prints "FAIL: <case>: <why>" and the server's output, and the others still run; with
// ZR_SCREENSHOTS set, every open page is saved as a picture too. Ends the process: 0 when all
// passed, 1 otherwise.
export async function run(setup, cases) {
  let passed = 0;
  let failed = 0;
  try {
    const context = await setup();
    for (const [name, body] of Object.entries(cases)) {
      try {
        policyViolations.length = 0;
        await body(context);
        check(policyViolations.length === 0,
          `the page policy was violated:\n${policyViolations.join('\n')}`);
        console.log(`ok: ${name}`);
        passed++;
      } catch (error) {
        failed++;
        report(name, error);
        await screenshotAll(name);
      }
    }
    console.log(`${passed} passed, ${failed} failed`);
  } catch (error) {
    failed++;
    report('setup', error);
  } finally {
    await cleanup();
  }
  process.exit(failed === 0 ? 0 : 1);
}

function report(name, error) {
  console.log(`FAIL: ${name}: ${error instanceof Failure ? error.message : error.stack}`);
  for (const server of servers) if (server.log) console.log(`zrserver output:\n${server.log}`);
}

async function screenshotAll(name) {
  if (!process.env.ZR_SCREENSHOTS) return;
  const pages = [...browsers].flatMap((b) => b.contexts()).flatMap((c) => c.pages());
  for (const [i, page] of pages.entries()) {
    await screenshot(page, `failed-${name}-${i + 1}`).catch(() => {});
  }
}
