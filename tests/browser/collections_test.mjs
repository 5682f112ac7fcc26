// SPDX-License-Identifier: GPL-3.0-or-later
// The collections page in a real browser, used the way a user does: from the start page to an
// empty list, a collection made of a folder with the form and indexed by the server on its own,
// changes in the folder picked up without a click, an update on request, input the server
// refuses (the form keeps what was typed), names and folders full of markup, a document that
// cannot be read, Delete (asked first), Close, and a closed collection opened again or deleted.
// What the pages claim is checked against the disk and against a search with zrcoll.
import fs from 'node:fs';
import path from 'node:path';
import {
  check, checkEqual, fail, launchBrowser, run, screenshot, signIn, startServer, zrcoll,
} from './harness.mjs';

const LIST = '/ui/collections.hts';
const WAIT_MS = 20000; // the longest a collection may take to settle after a change
const NARROW = { width: 390, height: 844 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function writeFiles(folder, files) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), text);
  }
}

// The rows of the collections table as the user reads them.
function readRows(page) {
  return page.$$eval('table.collections tbody tr', (trs) => trs.map((tr) => {
    const cells = [...tr.cells].map((td) => td.textContent.replace(/\s+/g, ' ').trim());
    return {
      name: cells[0],
      className: tr.className,
      state: cells[1],
      count: cells[2],
      area: cells[3],
      updates: cells[4],
      lastUpdate: cells[5],
      buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent.trim()),
    };
  }));
}

async function rowOf(page, name) {
  return (await readRows(page)).find((row) => row.name === name);
}

// The rows of the closed collections as the user reads them.
function readClosedRows(page) {
  return page.$$eval('table.closed tbody tr', (trs) => trs.map((tr) => {
    const cells = [...tr.cells].map((td) => td.textContent.replace(/\s+/g, ' ').trim());
    return {
      name: cells[0],
      area: cells[1],
      lastUpdate: cells[2],
      buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent.trim()),
    };
  }));
}

const hasRefresh = async (page) =>
  (await page.locator('meta[http-equiv="refresh"], script[src$="refresh.js"]').count()) > 0;

// Opens the list. While a collection updates, the list reloads itself every few seconds, and such
// a reload can cut into the navigation of the test: that one is then made again.
async function openList(page, server) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.goto(server.base + LIST);
    } catch (error) {
      if (attempt === 3 || !/interrupted by another navigation/.test(error.message)) throw error;
    }
  }
}

// Opens the list afresh (a plain GET, as the page's own refresh does) until the row of `name`
// satisfies `settled`; fails with the last row seen after WAIT_MS.
async function waitForRow(page, server, name, settled, what) {
  const until = Date.now() + WAIT_MS;
  let row;
  for (;;) {
    await openList(page, server);
    row = await rowOf(page, name);
    if (row && settled(row)) return row;
    if (Date.now() > until) {
      fail(`${name}: not ${what} in ${WAIT_MS / 1000} s; the row: ${JSON.stringify(row)}`);
    }
    await sleep(400);
  }
}

const openWith = (count) => (row) => row.className === 'state-open' && row.state === 'open' &&
  row.count === String(count);

// Sends a POST form of the page by clicking `button` (a selector or a locator) and waits for the
// answer page.
async function submit(page, button) {
  // The document on show is marked, so that the answer is told from the page it replaces: the
  // response can arrive before the browser has moved to it.
  await page.evaluate(() => { window.zrBeforeSubmit = true; });
  const answer = page.waitForResponse(
    (r) => new URL(r.url()).pathname === LIST && r.request().method() === 'POST',
  );
  try {
    await (typeof button === 'string' ? page.locator(button) : button).click();
  } catch (error) {
    answer.catch(() => {});
    throw error;
  }
  const response = await answer;
  // A change that worked is answered with a page that moves on at once to the list (with
  // "done=" in its address); wait until it has, or a later navigation of the test would race it.
  for (let waited = 0; ; waited += 100) {
    const shown = await page.evaluate(() => ({
      old: window.zrBeforeSubmit === true,
      loaded: document.readyState === 'complete',
      moving: document.querySelector('meta[http-equiv="refresh"][content^="0;"]') !== null,
    })).catch(() => null); // the page went away while it was looked at: it is moving on
    const done = new URL(page.url()).searchParams.has('done');
    if (shown && !shown.old && shown.loaded && (done || !shown.moving)) break;
    if (waited > WAIT_MS) fail(`the answer to the form did not settle: ${page.url()}`);
    await sleep(100);
  }
  checkEqual(response.status(), 200, 'the status of the answer to the form');
  return response;
}

async function fillCreate(page, fields) {
  const { name, area, extensions = '', subdirs = true, monitoring = true } = fields;
  await page.fill('form.create input[name="name"]', name);
  await page.fill('form.create input[name="area"]', area);
  await page.fill('form.create input[name="extensions"]', extensions);
  await page.setChecked('form.create input[name="subdirs"]', subdirs);
  await page.setChecked('form.create input[name="monitoring"]', monitoring);
}

async function create(page, server, fields) {
  await openList(page, server);
  await fillCreate(page, fields);
  await submit(page, 'form.create button[type="submit"]');
}

const nameLink = (page, name) => page.locator(`td:first-child a:text-is(${JSON.stringify(name)})`);

async function pressInRow(page, name, action, table = 'table.collections') {
  const row = page.locator(`${table} tbody tr`).filter({ has: nameLink(page, name) });
  checkEqual(await row.count(), 1, `rows named ${name}`);
  await submit(page, row.locator(`button[value="${action}"]`));
}

// What the create form holds now.
function readCreateForm(page) {
  return page.$eval('form.create', (form) => ({
    name: form.elements.name.value,
    area: form.elements.area.value,
    extensions: form.elements.extensions.value,
    subdirs: form.elements.subdirs.checked,
    monitoring: form.elements.monitoring.checked,
  }));
}

// The confirmation Delete leads to: it names the collection, deletes nothing yet, and offers the
// button that deletes and a way back.
async function checkDeleteConfirmation(page, name, index) {
  checkEqual(await textOf(page, 'h1'), `Delete collection ${name}?`, 'the heading of the question');
  check(fs.existsSync(index), `the index ${index} was deleted before the user confirmed it`);
  checkEqual(JSON.stringify(await page.locator('form.confirm button').allTextContents()),
    JSON.stringify([`Delete ${name} and its index`]), 'the buttons of the question');
  checkEqual(await page.locator('form.confirm input[name="name"]').inputValue(), name,
    'the name the confirmation sends');
  checkEqual(await page.locator('form.confirm a:text-is("Cancel")').count(), 1, 'Cancel links');
}

const textOf = async (page, selector) => (await page.textContent(selector))?.trim();

async function noticeText(page) {
  checkEqual(await page.locator('p.error').count(), 0,
    `errors on the page: ${await page.locator('p.error').allTextContents()}`);
  checkEqual(await page.locator('p.notice[role="status"]').count(), 1, 'notices on the page');
  return textOf(page, 'p.notice');
}

async function errorText(page) {
  checkEqual(await page.locator('p.error[role="alert"]').count(), 1, 'error alerts on the page');
  checkEqual(await page.locator('p.notice').count(), 0, 'notices next to the error');
  return textOf(page, 'p.error');
}

// The documents a search in the collection's index finds (their paths), as zrcoll reports them.
async function found(indexFolder, word) {
  const out = await zrcoll(['search', indexFolder, '--query', word]);
  const lines = out.split('\n').filter((line) => line !== '');
  const retrieved = /^retrieved (\d+)$/.exec(lines[0] ?? '');
  if (!retrieved) fail(`zrcoll search printed no count for ${word}: ${out}`);
  const paths = lines.slice(1).map((line) => line.split('\t')[1]);
  checkEqual(paths.length, Number(retrieved[1]), `results listed for ${word} (${out})`);
  return paths;
}

// The page fits the window: nothing sticks out sideways, so nothing needs sideways scrolling.
async function checkFits(page, what) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
  }));
  check(scrollWidth <= innerWidth, `${what} is ${scrollWidth} px wide, its window ${innerWidth}`);
}

async function screenshots(page, name) {
  await screenshot(page, name);
  const wide = page.viewportSize();
  await page.setViewportSize(NARROW);
  try {
    await screenshot(page, `${name}-narrow`);
    await checkFits(page, `${name} at ${NARROW.width} px`);
  } finally {
    await page.setViewportSize(wide);
  }
}

await run(
  async () => {
    const server = await startServer({
      fulltext: 'Extensions=txt html pdf\n',
      extraConfig: '[Indexers]\nFS=fsindex.hts\n',
    });
    const docs = path.join(server.work, 'docs');
    const folders = {
      notes: path.join(docs, 'notes'),
      // A long folder name without a space or hyphen must not push the page wider than a phone.
      manual: path.join(docs, 'kept_up_to_date_only_when_the_update_button_is_pressed'),
      broken: path.join(docs, 'broken'),
      markup: path.join(docs, '<em>odd & "quoted"'),
    };
    // Every word occurs in one file only, so a search tells which file was indexed.
    writeFiles(folders.notes, {
      'alpha.txt': 'The first note mentions quibblefrost once.\n',
      'beta.html': '<!DOCTYPE html><html><head><title>Beta</title></head>'
        + '<body><p>An HTML page about zephyrmarl.</p></body></html>\n',
      'deeper/gamma.txt': 'A note in a subfolder: plovendrake.\n',
    });
    writeFiles(folders.manual, {
      'one.txt': 'Updated by hand: marrowquint.\n',
      'inner/skipped.txt': 'Outside the collection: sundewlatch.\n',
    });
    writeFiles(folders.broken, {
      'fine.txt': 'Readable: tallowbrisk.\n',
      // It says it is a PDF, but nothing after the header is.
      'damaged.pdf': '%PDF-1.4\n1 0 obj << /Type /Catalog garbage\n',
    });
    writeFiles(folders.markup, { 'odd.txt': 'In a folder named with markup: vexlantern.\n' });

    const browser = await launchBrowser();
    const page = await browser.newPage();
    // Every resource the pages load is served, the icon the browser asks for on its own too.
    const failedLoads = [];
    page.on('response', (r) => {
      if (r.status() >= 400) failedLoads.push(`${r.status()} ${r.url()}`);
    });
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) {
        pageErrors.push(m.text());
      }
    });
    const indexes = path.join(server.work, 'data', 'zoranel', 'collections');
    const registry = path.join(server.work, 'config', 'zoranel', 'zrsrv.cfg');
    return { server, page, folders, indexes, registry, failedLoads, pageErrors };
  },
  {
    'a new user is told on the start page to make a collection first': async ({ server, page }) => {
      await signIn(page, server);
      const welcome = page.locator('main p.welcome');
      check(await welcome.isVisible(), 'no word on the start page that there is no collection');
      check((await welcome.textContent()).includes('You have no collections yet'),
        `the start page says: ${await welcome.textContent()}`);
      const links = await welcome.locator('a').evaluateAll((as) =>
        as.map((a) => [a.textContent, a.getAttribute('href')]));
      checkEqual(JSON.stringify(links),
        JSON.stringify([['Make a collection', LIST], ['mail', '/ui/mail.hts']]),
        'the links of the welcome');
      check(await page.isVisible('form.search input[name="query"]'), 'no search box');
      await screenshots(page, 'start-new-user');
      await Promise.all([
        page.waitForURL(`**${LIST}`),
        welcome.locator('a', { hasText: 'Make a collection' }).click(),
      ]);
      check(await page.isVisible('form.create input[name="name"]'), 'the link led to no form');
      await page.goto(`${server.base}/ui/results.hts?query=tomato`);
      const said = await textOf(page, 'main p.empty');
      check(said.includes('you have no collections') && !said.includes('No documents match'),
        `the results without collections say: ${said}`);
      checkEqual(await page.locator('main p.empty a[href="/ui/collections.hts"]').count(), 1,
        'links to the collections page from the results');
    },

    'the start page leads to an empty collections page': async ({ server, page }) => {
      await signIn(page, server);
      await Promise.all([
        page.waitForURL(`**${LIST}`),
        page.click('nav a:text-is("Collections")'),
      ]);
      checkEqual(await textOf(page, 'h1'), 'Collections', 'the heading');
      checkEqual(await textOf(page, 'nav a[aria-current="page"]'), 'Collections',
        'the page marked current');
      check(await page.isVisible('p.empty'), 'no word that there are no collections');
      checkEqual(await page.locator('table.collections').count(), 0, 'tables on the empty page');
      check(!(await hasRefresh(page)), 'the empty page reloads itself');
      for (const name of ['name', 'area', 'extensions']) {
        check(await page.isVisible(`form.create input[name="${name}"]`), `no ${name} box`);
      }
      check(await page.isChecked('form.create input[name="subdirs"]'), 'subfolders are not preset');
      check(await page.isChecked('form.create input[name="monitoring"]'),
        'keeping up to date is not preset');
      await screenshots(page, 'collections-empty');
    },

    'the form refuses a name with a slash, blank or comma before sending it': async ({ page }) => {
      const box = page.locator('form.create input[name="name"]');
      for (const [name, accepted] of [['a/b', false], ['a\\b', false], ['My notes', false], ['a,b', false],
        ['My_notes-2', true]]) {
        await box.fill(name);
        const valid = await box.evaluate((input) => input.checkValidity());
        checkEqual(valid, accepted, `the browser's verdict on the name ${name}`);
      }
      // Nothing is sent while the name is refused.
      await fillCreate(page, { name: 'a/b', area: '/' });
      let posted = 0;
      const count = (request) => { if (request.method() === 'POST') posted++; };
      page.on('request', count);
      await page.click('form.create button[type="submit"]');
      await sleep(500);
      page.off('request', count);
      checkEqual(posted, 0, 'forms sent with a refused name');
      check((await box.evaluate((input) => input.validationMessage)) !== '',
        'the browser gives no reason for refusing the name');
    },

    'the form asks for the full path of the folder': async ({ page }) => {
      const box = page.locator('form.create input[name="area"]');
      const hint = await textOf(page, `#${await box.getAttribute('aria-describedby')}`);
      check(/full path/.test(hint) && hint.includes('/'), `the hint on the folder: ${hint}`);
      for (const [area, accepted] of [['docs', false], ['./docs', false], ['~/docs', false],
        ['/home/you/docs', true]]) {
        await box.fill(area);
        checkEqual(await box.evaluate((input) => input.checkValidity()), accepted,
          `the browser's verdict on the folder ${area}`);
      }
    },

    'a new collection is indexed and its words are found': async (ctx) => {
      const { server, page, folders, indexes, registry } = ctx;
      await create(page, server, { name: 'notes', area: folders.notes });
      const notice = await noticeText(page);
      check(notice.includes('notes') && notice.includes('created'), `the notice: ${notice}`);
      const fresh = await rowOf(page, 'notes');
      check(fresh, 'no row for the new collection');
      // Until its first update is done, the page keeps itself current.
      check(await hasRefresh(page) || openWith(3)(fresh),
        `the page shows an unfinished collection and does not refresh: ${JSON.stringify(fresh)}`);

      const row = await waitForRow(page, server, 'notes', openWith(3), 'open with 3 documents');
      checkEqual(row.area, `${folders.notes} and subfolders`, 'the folder shown');
      checkEqual(row.updates, 'on every change', 'how the collection is updated');
      check(/^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(row.lastUpdate), `last update: ${row.lastUpdate}`);
      checkEqual(row.buttons.join(','), 'Update now,Close,Delete', 'the buttons of the row');
      check(!(await hasRefresh(page)), 'the page keeps reloading although nothing is updating');

      const index = path.join(indexes, 'notes');
      check(fs.statSync(index, { throwIfNoEntry: false })?.isDirectory(), `no index at ${index}`);
      const entries = fs.readFileSync(registry, 'utf8');
      check(/^Name\d+=notes$/m.test(entries), `the collection is not registered:\n${entries}`);
      const words = {
        quibblefrost: 'alpha.txt', zephyrmarl: 'beta.html', plovendrake: 'deeper/gamma.txt',
      };
      for (const [word, file] of Object.entries(words)) {
        checkEqual((await found(index, word)).join(), path.join(folders.notes, file),
          `what a search for ${word} finds`);
      }
      checkEqual((await found(index, 'vexlantern')).length, 0,
        'documents found for a word in no note');
      await screenshots(page, 'collections-list');

      // With a collection, the start page is the search alone.
      await page.goto(`${server.base}/ui/default.hts`);
      checkEqual(await page.locator('p.welcome').count(), 0, 'the welcome with a collection');
      check(await page.isVisible('form.search input[name="query"]'), 'no search box');
    },

    'changes in the folder are picked up without a click': async (ctx) => {
      const { server, page, folders, indexes } = ctx;
      const index = path.join(indexes, 'notes');
      writeFiles(folders.notes, { 'delta.txt': 'Added later: grintlebark.\n' });
      await waitForRow(page, server, 'notes', openWith(4), 'open with 4 documents, a file added');
      checkEqual((await found(index, 'grintlebark')).join(), path.join(folders.notes, 'delta.txt'),
        'what a search for the added word finds');

      fs.rmSync(path.join(folders.notes, 'alpha.txt'));
      await waitForRow(page, server, 'notes', openWith(3), 'open with 3 documents, a file removed');
      checkEqual((await found(index, 'quibblefrost')).length, 0,
        'documents found for the word of the removed file');
    },

    'a collection without monitoring is updated when asked': async (ctx) => {
      const { server, page, folders, indexes } = ctx;
      await create(page, server, {
        name: 'manual', area: folders.manual, subdirs: false, monitoring: false,
      });
      check((await noticeText(page)).includes('manual'), 'the notice names the collection');
      // Its subfolder is left out: one document.
      let row = await waitForRow(page, server, 'manual', openWith(1), 'open with 1 document');
      checkEqual(row.area, folders.manual, 'the folder shown, without subfolders');
      checkEqual(row.updates, 'on request', 'how the collection is updated');
      const index = path.join(indexes, 'manual');
      checkEqual((await found(index, 'sundewlatch')).length, 0, 'documents found in the subfolder');

      writeFiles(folders.manual, { 'two.txt': 'Second, on request: hollowquay.\n' });
      await sleep(4000); // twice the time a watched folder takes
      await openList(page, server);
      row = await rowOf(page, 'manual');
      checkEqual(row.count, '1', 'documents of the unwatched collection after a file came');

      await pressInRow(page, 'manual', 'update');
      const notice = await noticeText(page);
      check(notice.includes('manual') && notice.includes('up to date'), `the notice: ${notice}`);
      await waitForRow(page, server, 'manual', openWith(2), 'open with 2 documents, updated');
      checkEqual((await found(index, 'hollowquay')).join(), path.join(folders.manual, 'two.txt'),
        'what a search for the word of the new file finds');
    },

    'input the server refuses gives an error and no collection': async (ctx) => {
      const { server, page, folders, indexes, registry } = ctx;
      await openList(page, server);
      const before = (await readRows(page)).map((row) => row.name);
      const entriesBefore = fs.readFileSync(registry, 'utf8');
      const ghost = path.join(folders.notes, 'no-such-one');
      const nameRule = 'A collection name must not be empty or contain blanks, commas, slashes, '
        + 'backslashes or "..".';
      const refusals = [
        // A browser that does not check the form sends it; the server has the last word.
        { name: 'a/b', area: folders.notes, says: nameRule, unchecked: true },
        { name: 'x..y', area: folders.notes, says: nameRule },
        {
          name: 'ghost', area: ghost, extensions: 'txt md', subdirs: false,
          says: `The folder ${ghost} does not exist or cannot be read.`,
        },
        {
          name: 'markup', area: '<b>x</b>', unchecked: true,
          says: 'The folder <b>x</b> is not a full path. Give the whole path, starting with /.',
        },
        // Not looked for in the server's own folder.
        {
          name: 'docs', area: 'docs', monitoring: false, unchecked: true,
          says: 'The folder docs is not a full path. Give the whole path, starting with /.',
        },
        { name: 'notes', area: folders.manual, says: 'There is already a collection named notes.' },
      ];
      for (const refusal of refusals) {
        const { name, area, says, unchecked } = refusal;
        const sent = {
          name, area, extensions: refusal.extensions ?? '', subdirs: refusal.subdirs ?? true,
          monitoring: refusal.monitoring ?? true,
        };
        await openList(page, server);
        await fillCreate(page, sent);
        if (unchecked) await page.$eval('form.create', (form) => { form.noValidate = true; });
        await submit(page, 'form.create button[type="submit"]');
        const error = await errorText(page);
        checkEqual(error, says, `the error for ${name} in ${area}`);
        checkEqual(await page.locator('p.error *').count(), 0, `elements in the error for ${area}`);
        checkEqual(JSON.stringify(await readCreateForm(page)), JSON.stringify(sent),
          `the form after refusing ${name} in ${area}`);
        checkEqual((await readRows(page)).map((row) => row.name).join(), before.join(),
          `the collections after refusing ${name}`);
        if (name === 'markup') await screenshots(page, 'collections-error');
      }
      checkEqual(fs.readFileSync(registry, 'utf8'), entriesBefore, 'the registry after refusals');
      checkEqual(fs.readdirSync(indexes).sort().join(), [...before].sort().join(),
        'the index folders after refusals');
    },

    'markup in a name and a folder shows as text': async ({ server, page, folders, indexes }) => {
      const name = '<b>bold&"brave"';
      await create(page, server, { name, area: folders.markup });
      checkEqual(await textOf(page, 'p.notice b'), name, 'the name in the notice');
      const row = await waitForRow(page, server, name, openWith(1), 'open with 1 document');
      checkEqual(row.area, `${folders.markup} and subfolders`, 'the folder shown');
      checkEqual(await page.locator('table.collections td b, table.collections td em').count(), 0,
        'elements made of the markup in the table');
      const sent = await page.$$eval('table.collections input[name="name"]',
        (inputs) => inputs.map((input) => input.value));
      check(sent.includes(name), `no row's buttons send the name, only ${JSON.stringify(sent)}`);
      const index = path.join(indexes, name);
      checkEqual((await found(index, 'vexlantern')).join(), path.join(folders.markup, 'odd.txt'),
        'what a search in the collection finds');

      await Promise.all([page.waitForURL('**/ui/collection.hts?**'),
        nameLink(page.locator('table.collections'), name).click()]);
      checkEqual(new URL(page.url()).searchParams.get('name'), name, 'the name in the address');
      checkEqual(await textOf(page, 'h1'), name, 'the heading of the collection page');
      checkEqual(await page.title(), `${name} - Zoranel Desktop`, 'the title of the page');
      const facts = await page.$$eval('dl.facts dd',
        (dds) => dds.map((dd) => dd.textContent.replace(/\s+/g, ' ').trim()));
      checkEqual(facts[3], 'txt html pdf', 'the file types, from the settings');
      check(facts[2].startsWith(folders.markup), `the folder on the collection page: ${facts[2]}`);
      checkEqual(await page.locator('dl.facts b, dl.facts em').count(), 0, 'elements in the facts');
    },

    'a document that cannot be read is listed with the reason': async (ctx) => {
      const { server, page, folders } = ctx;
      await create(page, server, { name: 'broken', area: folders.broken });
      await waitForRow(page, server, 'broken', openWith(1), 'open with 1 document');
      const hint = page.locator('table.collections tr', { hasText: 'broken' }).locator('a.hint');
      checkEqual(await hint.textContent(), '1 not indexed', 'the note on documents not indexed');
      const damaged = path.join(folders.broken, 'damaged.pdf');
      check((await textOf(page, 'pre.messages')).includes(`Document rejected: ${damaged}`),
        'the messages do not tell of the document rejected');
      await screenshots(page, 'collections-messages');

      await Promise.all([page.waitForURL('**/ui/collection.hts?name=broken'), hint.click()]);
      checkEqual(await textOf(page, 'h1'), 'broken', 'the heading');
      const rows = await page.$$eval('table.rejected tbody tr', (trs) => trs.map((tr) =>
        [...tr.cells].map((td) => td.textContent.trim())));
      checkEqual(rows.length, 1, `documents listed as not indexed: ${JSON.stringify(rows)}`);
      checkEqual(rows[0][0], damaged, 'the document not indexed');
      check(/PDF/.test(rows[0][1]) && !/not known/.test(rows[0][1]), `the reason: ${rows[0][1]}`);
      await screenshots(page, 'collection-rejected');

      await page.goto(`${server.base}/ui/collection.hts?name=${encodeURIComponent('nothing')}`);
      checkEqual(await textOf(page, 'h1'), 'No such collection', 'the heading for an unknown name');
    },

    'Delete asks first, then removes the row and the index but not the documents': async (ctx) => {
      const { server, page, folders, indexes, registry } = ctx;
      const name = '<b>bold&"brave"';
      const index = path.join(indexes, name);
      await openList(page, server);
      await pressInRow(page, name, 'delete');
      await checkDeleteConfirmation(page, name, index);
      const told = await textOf(page, 'section.confirm');
      check(told.includes(folders.markup) && told.includes('with 1 document,'),
        `the question names neither the folder kept nor what goes: ${told}`);
      checkEqual(await page.locator('h1 b, section.confirm b, section.confirm em').count(), 0,
        'elements made of the markup in the question');
      await screenshots(page, 'collections-confirm-delete');
      await Promise.all([page.waitForURL(`**${LIST}`), page.click('form.confirm a:text-is("Cancel")')]);
      check(await rowOf(page, name), 'the row is gone after Cancel');
      check(fs.existsSync(index), 'the index is gone after Cancel');
      // An address alone, such as a link from elsewhere or a bookmark, deletes nothing.
      for (const action of ['delete', 'deletenow']) {
        await page.goto(`${server.base}${LIST}?action=${action}&name=${encodeURIComponent(name)}`);
        check(fs.existsSync(index), `the index is gone after a GET with action=${action}`);
      }

      await openList(page, server);
      await pressInRow(page, name, 'delete');
      await submit(page, 'form.confirm button[value="deletenow"]');
      const notice = await noticeText(page);
      check(notice.includes(name) && notice.includes('deleted'), `the notice: ${notice}`);
      checkEqual((await readRows(page)).map((row) => row.name).join(), 'notes,manual,broken',
        'the collections left');
      check(!fs.existsSync(path.join(indexes, name)), 'the index folder is still on disk');
      check(fs.existsSync(path.join(folders.markup, 'odd.txt')), 'the document was deleted too');
      check(!fs.readFileSync(registry, 'utf8').includes('bold'), 'the registry still names it');
      await openList(page, server);
      checkEqual(await rowOf(page, name), undefined, 'the row after opening the list again');
    },

    'Close takes a collection off the list and keeps its index': async (ctx) => {
      const { server, page, folders, indexes, registry } = ctx;
      await openList(page, server);
      await pressInRow(page, 'manual', 'close');
      const notice = await noticeText(page);
      check(notice.includes('manual') && notice.includes('stays on disk'), `the notice: ${notice}`);
      checkEqual((await readRows(page)).map((row) => row.name).join(), 'notes,broken',
        'the collections left');
      check(!/^Name\d+=manual$/m.test(fs.readFileSync(registry, 'utf8')),
        'the registry still lists the closed collection');
      const index = path.join(indexes, 'manual');
      checkEqual((await found(index, 'hollowquay')).length, 1,
        'documents found in the index of the closed collection');
      const closed = await readClosedRows(page);
      checkEqual(JSON.stringify(closed.map(({ name, area, buttons }) => ({ name, area, buttons }))),
        JSON.stringify([{ name: 'manual', area: folders.manual, buttons: ['Open', 'Delete'] }]),
        'the closed collections listed');
      await screenshots(page, 'collections-closed');
    },

    'the name of a closed collection is not given to a new one': async (ctx) => {
      const { server, page, folders, indexes, registry } = ctx;
      const entriesBefore = fs.readFileSync(registry, 'utf8');
      const sent = {
        name: 'manual', area: folders.notes, extensions: '', subdirs: true, monitoring: true,
      };
      await create(page, server, sent);
      checkEqual(await errorText(page), 'There is already a closed collection named manual. Open '
        + 'it again, with its own folder and settings, or delete it to use the name for a new '
        + 'collection.', 'the error');
      checkEqual(JSON.stringify(await readCreateForm(page)), JSON.stringify(sent), 'the form kept');
      checkEqual(JSON.stringify(await page.locator('form.offer button').allTextContents()),
        JSON.stringify(['Open manual again', 'Delete it']), 'what the page offers');
      checkEqual(fs.readFileSync(registry, 'utf8'), entriesBefore, 'the registry after refusing');
      checkEqual((await found(path.join(indexes, 'manual'), 'hollowquay')).length, 1,
        'documents found in the index of the closed collection after refusing');
      await screenshots(page, 'collections-closed-name');
    },

    'a closed collection opens again with its folder and settings': async (ctx) => {
      const { server, page, folders, indexes } = ctx;
      await page.goto(`${server.base}/ui/collection.hts?name=manual`);
      checkEqual(await textOf(page, 'h1'), 'manual', 'the heading of the closed collection');
      const facts = await page.$$eval('dl.facts dd',
        (dds) => dds.map((dd) => dd.textContent.replace(/\s+/g, ' ').trim()));
      checkEqual(facts[0], 'closed', 'the state shown');
      checkEqual(facts[1], folders.manual, 'the folder shown');
      await screenshots(page, 'collection-closed');
      // Changed while closed: the update on request picks it up, not the opening.
      writeFiles(folders.manual, { 'three.txt': 'Third, while closed: brindlewhisk.\n' });
      await submit(page, 'button[value="open"]');
      const notice = await noticeText(page);
      check(notice.includes('manual') && notice.includes('open again'), `the notice: ${notice}`);
      checkEqual(await page.locator('table.closed').count(), 0, 'tables of closed collections');
      const row = await waitForRow(page, server, 'manual', openWith(2), 'open with 2 documents');
      checkEqual(row.area, folders.manual, 'the folder, still without subfolders');
      checkEqual(row.updates, 'on request', 'how the collection is updated');
      await pressInRow(page, 'manual', 'update');
      await waitForRow(page, server, 'manual', openWith(3), 'open with 3 documents, updated');
      checkEqual((await found(path.join(indexes, 'manual'), 'brindlewhisk')).length, 1,
        'documents found for the word of the file added while it was closed');
    },

    'a closed collection is deleted after the question': async (ctx) => {
      const { server, page, indexes, folders } = ctx;
      const index = path.join(indexes, 'manual');
      await openList(page, server);
      await pressInRow(page, 'manual', 'close');
      await pressInRow(page, 'manual', 'delete', 'table.closed');
      await checkDeleteConfirmation(page, 'manual', index);
      await submit(page, 'form.confirm button[value="deletenow"]');
      const notice = await noticeText(page);
      check(notice.includes('manual') && notice.includes('deleted'), `the notice: ${notice}`);
      check(!fs.existsSync(index), 'the index of the closed collection is still on disk');
      check(fs.existsSync(path.join(folders.manual, 'one.txt')), 'the documents were deleted too');
      checkEqual(await page.locator('table.closed').count(), 0, 'tables of closed collections');
      // The name is free again.
      await create(page, server, { name: 'manual', area: folders.manual, monitoring: false });
      check((await noticeText(page)).includes('created'), 'no collection made of the freed name');
    },

    'while it updates, the page reloads itself but not under a form being filled in':
    async ({ page }) => {
      // The page's refresh script on a page of its own, reloading every 0.3 s.
      const script = fs.readFileSync(new URL('../../server/pages/templates/shared/refresh.js',
        import.meta.url), 'utf8');
      const context = await page.context().browser().newContext();
      const probe = await context.newPage();
      await probe.route('http://refresh.test/**', (route) => route.fulfill(
        route.request().url().endsWith('.js')
          ? { contentType: 'text/javascript', body: script }
          : { contentType: 'text/html', body: '<!DOCTYPE html><html><head>' +
              '<script src="/refresh.js" data-seconds="0.3" defer></script></head><body>' +
              '<form><input name="name"><label><input type="checkbox" name="c"> c</label></form>' +
              '<p id="out">outside</p></body></html>' }));
      let loads = 0;
      probe.on('load', () => { loads++; });
      await probe.goto('http://refresh.test/page');
      const reloadsIn = async (ms) => { const before = loads; await sleep(ms); return loads - before; };
      check(await reloadsIn(1200) >= 2, 'the page does not reload itself');
      await probe.focus('input[name="name"]');
      checkEqual(await reloadsIn(1200), 0, 'reloads while a field of a form has the focus');
      await probe.fill('input[name="name"]', 'half a na');
      await probe.click('#out');
      checkEqual(await reloadsIn(1200), 0, 'reloads while a form holds typed text');
      checkEqual(await probe.inputValue('input[name="name"]'), 'half a na', 'the typed text');
      await probe.fill('input[name="name"]', '');
      await probe.check('input[name="c"]');
      await probe.click('#out');
      checkEqual(await reloadsIn(1200), 0, 'reloads while a box is ticked');
      await probe.uncheck('input[name="c"]');
      await probe.click('#out');
      check(await reloadsIn(1200) >= 2, 'no reloads once the form is as it came');
      await context.close();
    },

    'no page failed to load or raised an error': async ({ failedLoads, pageErrors }) => {
      checkEqual(failedLoads.join('; '), '', 'resources that failed to load');
      checkEqual(pageErrors.join('; '), '', 'errors in the pages');
    },
  },
);
