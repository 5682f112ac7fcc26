// SPDX-License-Identifier: GPL-3.0-or-later
// Searching in a real browser, the way a user does: collections made on the collections page,
// a search typed on the start page, the results paged forward and back over one stored search,
// a hit opened with its words marked and stepped through by link and by key, documents whose
// text and names are full of markup and template code, a query with an error, one without hits,
// the advanced form, a choice of collections, a PDF shown in the viewer at its hit and served
// only when a collection holds it, and the original handed to the desktop's program.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, checkEqual, fail, launchBrowser, run, screenshot, signIn, startServer,
} from './harness.mjs';

const LIST = '/ui/collections.hts';
const WAIT_MS = 20000; // the longest a collection may take to settle after a change
const PAGE_SIZE = 20;
const NARROW = { width: 390, height: 844 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const DASH = '\u2013';
const VIEWER_FILES = '/static/pdfjs/';

// ---- Documents -------------------------------------------------------------------------------

// A PDF written by hand: one page per text in Helvetica, the title in its information
// dictionary, every object at the offset its cross-reference table gives.
function makePdf(title, pages) {
  const esc = (s) => s.replace(/[\\()]/g, (c) => `\\${c}`);
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    `<< /Type /Pages /Kids [${pages.map((_, i) => `${5 + 2 * i} 0 R`).join(' ')}] `
      + `/Count ${pages.length} >>`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Title (${esc(title)}) >>`,
  ];
  pages.forEach((text, i) => {
    objects.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] '
      + `/Resources << /Font << /F1 3 0 R >> >> /Contents ${6 + 2 * i} 0 R >>`);
    const stream = `BT /F1 18 Tf 72 700 Td (${esc(text)}) Tj ET`;
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  });
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R /Info 4 0 R >>\n`
    + `startxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const html = (title, body) => `<!DOCTYPE html><html><head><title>${title}</title></head>`
  + `<body>${body}</body></html>\n`;

// Text and a title that are template code, markup and script, written as HTML text (entities),
// so that the document's text is these characters.
const HOSTILE_TITLE = '<script>window.ran=1</script> $Version #INCLUDE(default.hts) cover';
const HOSTILE_TEXT = 'quargle: <script>window.ran=1</script> costs $Version, '
  + 'see #INCLUDE(default.hts) and $URLBase here.';
const HOSTILE_MARKER_TEXT = 'quargle inside {hl_on}brace{hl_of} markers.';
const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const HOSTILE_FILE_NAME = '<img src=x onerror=window.ran=3> $Version #INCLUDE(x).txt';

// The walk has its word far apart, so that stepping from hit to hit has to scroll.
const WALK_LINES = Array.from({ length: 150 }, (_, i) => (
  [10, 55, 100, 140].includes(i) ? `Line ${i + 1}: the kestrelmoor rises over the ridge.`
    : `Line ${i + 1}: an ordinary stretch of the walk.`));
const WALK_TEXT = `${WALK_LINES.join('\n')}\n`;

// The documents of the tests, by collection folder: `marigold` is in COMMON files of garden and
// in three of orchard; every other word tells one or a few documents apart.
const COMMON = 45;
function gardenFiles() {
  const files = {};
  for (let i = 1; i <= COMMON; i++) {
    const n = String(i).padStart(2, '0');
    files[`beds/bed-${n}.txt`] = `Bed ${n} holds the marigold row number ${i}.\n`;
  }
  files['walk.txt'] = WALK_TEXT;
  files['hostile.html'] = html(escapeHtml(HOSTILE_TITLE), `<p>${escapeHtml(HOSTILE_TEXT)}</p>`
    + '<script>window.ran = 2</script>');
  files['markers.txt'] = `${HOSTILE_MARKER_TEXT}\n`;
  files[HOSTILE_FILE_NAME] = 'A quargle in a file named with markup.\n';
  // tulipwood: titles for the title field and sorting, dates for the date fields.
  files['plans/cherry.html'] = html('Cherry orchard plan',
    '<p>tulipwood tulipwood tulipwood tulipwood tulipwood, the cherry plan.</p>');
  files['plans/apple.html'] = html('Apple harvest log', '<p>The apple log: tulipwood.</p>');
  files['plans/banana.html'] = html('Banana shelf notes', '<p>Banana shelf of tulipwood.</p>');
  files['plans/tulipwood.txt'] = 'Plain tulipwood notes without a title.\n';
  files['guide.pdf'] = makePdf('Field guide to birds',
    ['Introduction to the birds of the heath', 'The zanderwick nests in the reeds']);
  return files;
}
const DATES = {
  'plans/cherry.html': '2023-05-10', 'plans/apple.html': '2021-05-10',
  'plans/banana.html': '2022-05-10', 'plans/tulipwood.txt': '2019-05-10',
};
const ORCHARD_FILES = {
  'one.txt': 'Orchard marigold border, pippin trees.\n',
  'two.txt': 'Second orchard marigold bed.\n',
  'three.txt': 'Third orchard note: marigold and pippin.\n',
};

function writeFiles(folder, files) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), text);
  }
}

// ---- Pages -----------------------------------------------------------------------------------

const textOf = async (page, selector) => (await page.textContent(selector))?.replace(/\s+/g, ' ')
  .trim();

// The collections page: a collection made with its form, and the wait until it is open with
// `count` documents.
async function createCollection(page, server, name, folder, count) {
  await page.goto(server.base + LIST);
  await page.fill('form.create input[name="name"]', name);
  await page.fill('form.create input[name="area"]', folder);
  await page.setChecked('form.create input[name="subdirs"]', true);
  await page.setChecked('form.create input[name="monitoring"]', true);
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === LIST
      && r.request().method() === 'POST'),
    page.click('form.create button[type="submit"]'),
  ]);
  await page.waitForSelector('p.notice, p.error');
  await checkVisible(page, 'p.notice', `the notice after creating ${name}`);
  await waitForCount(page, server, name, count);
}

async function waitForCount(page, server, name, count) {
  const until = Date.now() + WAIT_MS;
  let row;
  for (;;) {
    await page.goto(server.base + LIST);
    row = await page.$$eval('table.collections tbody tr', (trs, wanted) => {
      const tr = trs.find((r) => r.cells[0].textContent.trim() === wanted);
      return tr && [...tr.cells].map((td) => td.textContent.replace(/\s+/g, ' ').trim());
    }, name);
    if (row && row[1] === 'open' && row[2] === String(count)) return;
    if (Date.now() > until) fail(`${name}: not open with ${count} documents: ${row}`);
    await sleep(300);
  }
}

// The hits of a results page as the user reads them.
function readHits(page) {
  return page.$$eval('ol.hits li.hit', (lis) => lis.map((li) => {
    const text = (sel) => li.querySelector(sel)?.textContent.replace(/\s+/g, ' ').trim();
    return {
      title: text('a.title'),
      href: li.querySelector('a.title')?.getAttribute('href'),
      snippet: text('p.snippet'),
      marks: [...li.querySelectorAll('p.snippet mark')].map((m) => m.textContent.trim()),
      path: text('.path'),
      coll: text('.coll'),
    };
  }));
}

const searchIdOf = (href) => new URL(href, 'http://x').searchParams.get('searchID');

// Fails, with what the page shows, unless `selector` is visible.
async function checkVisible(page, selector, what) {
  if (!(await page.isVisible(selector))) {
    fail(`${what} (${selector}) is not visible; the page shows: ${await textOf(page, 'body')}`);
  }
}

// Types the words into the page's search box and sends the form with Enter.
async function searchFor(page, words) {
  await page.fill('form.search input[name="query"]', words);
  await Promise.all([
    page.waitForURL('**/ui/results.hts?**'),
    page.press('form.search input[name="query"]', 'Enter'),
  ]);
  await page.waitForLoadState('load');
}

// Opens "More options" with a click on it, unless it is open.
async function showOptions(page) {
  if (!(await page.locator('details.advanced').evaluate((d) => d.open))) {
    await page.click('details.advanced summary');
  }
  check(await page.isVisible('details.advanced .grid'), 'More options does not open');
}

async function followLink(page, selector) {
  const link = page.locator(selector);
  check(await link.isVisible(), `the link ${selector} is not visible`);
  await Promise.all([page.waitForNavigation(), link.click()]);
  await page.waitForLoadState('load');
}

// What the results page says: its count line, the number its list starts at, the hits.
async function readResults(page) {
  if (await page.locator('.error').count() > 0) {
    fail(`errors on the results page: ${await page.locator('.error').allTextContents()}`);
  }
  await checkVisible(page, 'p.count', 'the count line');
  return {
    count: await textOf(page, 'p.count'),
    start: await page.getAttribute('ol.hits', 'start'),
    hits: await readHits(page),
    prev: await page.locator('a[rel="prev"]').count(),
    next: await page.locator('a[rel="next"]').count(),
  };
}

const countLine = (first, last, total) => `Documents ${first}${DASH}${last} of ${total}`;

// An element lies in the visible part of the window (give or take a few pixels of its line).
const inView = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return r.top >= -4 && r.bottom <= window.innerHeight + 4 && r.height > 0;
});

// The page fits the window: nothing sticks out sideways.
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

// The text of the document view as the user reads it, without the hit-to-hit arrows.
const documentText = (page) => page.$eval('pre.text', (pre) => {
  const copy = pre.cloneNode(true);
  copy.querySelectorAll('a.hitnav').forEach((a) => a.remove());
  return copy.textContent;
});

async function checkNoScriptRan(page, what) {
  checkEqual(await page.evaluate(() => window.ran), undefined, `window.ran on ${what}`);
  const scripts = await page.$$eval('script', (ss) => ss.map((s) => s.getAttribute('src')));
  check(scripts.every((src) => src && src.endsWith('/keys.js')),
    `scripts on ${what} other than keys.js: ${JSON.stringify(scripts)}`);
  const text = await page.textContent('body');
  check(!text.includes('2.00'), `$Version was expanded on ${what}: ${text}`);
  checkEqual(await page.locator('header h1, p.version').count(), 0,
    `parts of the start page included in ${what}`);
}

// ---- The test --------------------------------------------------------------------------------

// The desktop's program for opening files is a stand-in that writes down what it was given.
const fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), 'zr-search-bin-'));
const openedLog = path.join(fakeBin, 'opened.log');
process.on('exit', () => fs.rmSync(fakeBin, { recursive: true, force: true }));
fs.writeFileSync(path.join(fakeBin, 'xdg-open'),
  `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`, { mode: 0o755 });
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

await run(
  async () => {
    const server = await startServer({
      fulltext: 'Extensions=txt html pdf\n',
      extraConfig: '[Indexers]\nFS=fsindex.hts\n',
    });
    const docs = path.join(server.work, 'docs');
    const folders = {
      garden: path.join(docs, 'garden'),
      orchard: path.join(docs, 'orchard'),
      elsewhere: path.join(docs, 'elsewhere'),
    };
    const garden = gardenFiles();
    writeFiles(folders.garden, garden);
    for (const [name, date] of Object.entries(DATES)) {
      const when = new Date(`${date}T12:00:00Z`);
      fs.utimesSync(path.join(folders.garden, name), when, when);
    }
    writeFiles(folders.orchard, ORCHARD_FILES);
    // A PDF in no collection: the server must not hand it out.
    writeFiles(folders.elsewhere, { 'secret.pdf': makePdf('Secret', ['zanderwick secret']) });

    const browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const failedLoads = [];
    page.on('response', (r) => {
      if (r.status() >= 400) failedLoads.push(`${r.status()} ${r.url()}`);
    });
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));

    await signIn(page, server);
    await createCollection(page, server, 'garden', folders.garden, Object.keys(garden).length);
    await createCollection(page, server, 'orchard', folders.orchard,
      Object.keys(ORCHARD_FILES).length);
    // Which files hold marigold: the garden's beds and the orchard's notes.
    const marigold = new Set([
      ...Object.keys(garden).filter((f) => f.startsWith('beds/'))
        .map((f) => path.join(folders.garden, f)),
      ...Object.keys(ORCHARD_FILES).map((f) => path.join(folders.orchard, f)),
    ]);
    return {
      server, browser, context, page, folders, garden, marigold, failedLoads, pageErrors,
    };
  },
  {
    'a search from the start page lists hits with the words marked': async (ctx) => {
      const { server, page, marigold } = ctx;
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'marigold');
      checkEqual(new URL(page.url()).searchParams.get('query'), 'marigold', 'the query sent');
      checkEqual(await page.title(), 'marigold - Zoranel Desktop', 'the title of the page');
      checkEqual(await page.inputValue('form.search input[name="query"]'), 'marigold',
        'the search box on the results page');
      check(await page.isVisible('form.search button[type="submit"]'), 'no search button');
      check(!(await page.locator('details.advanced').evaluate((d) => d.open)),
        'the advanced options are open although none was used');

      const results = await readResults(page);
      checkEqual(results.count, countLine(1, PAGE_SIZE, marigold.size), 'the count line');
      checkEqual(results.start, '1', 'the number of the first hit');
      checkEqual(results.hits.length, PAGE_SIZE, 'hits on the first page');
      for (const hit of results.hits) {
        check(marigold.has(hit.path), `a hit that does not hold the word: ${hit.path}`);
        checkEqual(hit.title, path.basename(hit.path), 'the title of a text file');
        check(hit.marks.length > 0 && hit.marks.every((m) => m.toLowerCase() === 'marigold'),
          `the marks of ${hit.path}: ${JSON.stringify(hit.marks)}`);
        checkEqual(hit.coll, hit.path.includes('/orchard/') ? 'orchard' : 'garden',
          `the collection of ${hit.path}`);
        const text = fs.readFileSync(hit.path, 'utf8').replace(/\s+/g, ' ').trim();
        check(text.includes(hit.snippet.replace(/^\.\.\. ?/, '').replace(/ ?\.\.\.$/, '')),
          `the snippet of ${hit.path} is not from its text: ${hit.snippet}`);
      }
      check(await page.isVisible('ol.hits li.hit a.title'), 'the titles are not visible');
      const mark = page.locator('p.snippet mark').first();
      check(await mark.isVisible(), 'the marks are not visible');
      const [markBg, snippetBg] = await mark.evaluate((m) => [getComputedStyle(m).backgroundColor,
        getComputedStyle(m.parentElement).backgroundColor]);
      check(markBg !== snippetBg, `a mark looks like the text around it (${markBg})`);
      checkEqual(results.prev, 0, 'links to a page before the first');
      checkEqual(results.next, 1, 'links to the next page');
      await screenshots(page, 'results');
    },

    'paging forward and back uses the stored search': async (ctx) => {
      const { server, context, page, folders, marigold } = ctx;
      await page.goto(`${server.base}/ui/results.hts?query=marigold`);
      const first = await readResults(page);
      const searchId = searchIdOf(await page.getAttribute('a[rel="next"]', 'href'));
      check(searchId, 'the next link names no search');
      const total = marigold.size;
      // A document with the word comes after the search: the search is not run again while
      // the user pages, so the count stays and no page shows the newcomer.
      const late = path.join(folders.garden, 'late.txt');
      fs.writeFileSync(late, 'A late marigold.\n');
      const list = await context.newPage();
      try {
        await waitForCount(list, server, 'garden', Object.keys(ctx.garden).length + 1);
      } finally {
        await list.close();
      }
      marigold.add(late);

      const pages = [first];
      const expected = [[21, 40], [41, total]];
      for (const [from, to] of expected) {
        await followLink(page, 'a[rel="next"]');
        const results = await readResults(page);
        checkEqual(results.count, countLine(from, to, total), `the count line of page ${from}`);
        checkEqual(results.start, String(from), `the number of the first hit of page ${from}`);
        checkEqual(results.hits.length, to - from + 1, `hits on the page from ${from}`);
        checkEqual(results.prev, 1, `links back on the page from ${from}`);
        checkEqual(results.next, to < total ? 1 : 0, `links forward on the page from ${from}`);
        for (const a of await page.$$eval('a[rel], ol.hits a.title', (as) =>
          as.map((x) => x.getAttribute('href')))) {
          checkEqual(searchIdOf(a), searchId, `the search of the link ${a}`);
        }
        pages.push(results);
      }
      const seen = pages.flatMap((p) => p.hits.map((h) => h.path));
      checkEqual(new Set(seen).size, total, `different documents over the pages: ${seen}`);
      check(seen.every((p) => marigold.has(p) && p !== late), `a page lists ${seen}`);

      await followLink(page, 'a[rel="prev"]');
      const back = await readResults(page);
      checkEqual(back.count, countLine(21, 40, total), 'the count line after going back');
      checkEqual(back.hits.map((h) => h.path).join(), pages[1].hits.map((h) => h.path).join(),
        'the hits of the second page after going back');
      await followLink(page, 'a[rel="prev"]');
      checkEqual((await readResults(page)).count, countLine(1, PAGE_SIZE, total),
        'the count line back on the first page');
      checkEqual(await page.locator('a[rel="prev"]').count(), 0, 'a link before the first page');

      // A new search finds the newcomer.
      await searchFor(page, 'marigold');
      checkEqual((await readResults(page)).count, countLine(1, PAGE_SIZE, total + 1),
        'the count line of the search made anew');
      // ResultCount sets the size of the page.
      const href = await page.getAttribute('a[rel="next"]', 'href');
      const url = new URL(href, server.base);
      url.searchParams.set('ResultOffset', '0');
      url.searchParams.set('ResultCount', '7');
      await page.goto(url.href);
      const seven = await readResults(page);
      checkEqual(seven.count, countLine(1, 7, total + 1), 'the count line with 7 a page');
      checkEqual(seven.hits.length, 7, 'hits with 7 a page');
      await followLink(page, 'a[rel="next"]');
      checkEqual((await readResults(page)).count, countLine(8, 14, total + 1),
        'the second page with 7 a page');
    },

    'two searches in two tabs do not mix': async ({ server, context, page, marigold }) => {
      await page.goto(`${server.base}/ui/results.hts?query=marigold`);
      const nextHref = await page.getAttribute('a[rel="next"]', 'href');
      const firstTitle = await page.getAttribute('ol.hits li.hit a.title', 'href');
      const other = await context.newPage();
      try {
        await other.goto(`${server.base}/ui/results.hts?query=tulipwood`);
        checkEqual((await readResults(other)).hits.length, 4, 'hits for tulipwood');
      } finally {
        await other.close();
      }
      // Back in the first tab, the next page and the first hit are those of marigold.
      await followLink(page, 'a[rel="next"]');
      check(page.url().endsWith(nextHref), `the next link led to ${page.url()}`);
      const results = await readResults(page);
      checkEqual(results.count, countLine(21, 40, marigold.size), 'the second page of marigold');
      for (const hit of results.hits) {
        check(marigold.has(hit.path), `the second page of marigold lists ${hit.path}`);
      }
      await page.goto(server.base + firstTitle);
      const text = await documentText(page);
      check(text.includes('marigold'), `the first hit of marigold shows: ${text}`);
    },

    'paging numbers from the address are read sensibly': async ({ server, page, marigold }) => {
      const total = marigold.size;
      const lastFrom = Math.floor((total - 1) / PAGE_SIZE) * PAGE_SIZE + 1;
      // What the address asks, and the first and last hit shown, the links back and on.
      const cases = [
        ['ResultOffset=-20', 1, PAGE_SIZE, 0, 1],
        ['ResultOffset=99999', lastFrom, total, 1, 0],
        [`ResultOffset=${total}`, lastFrom, total, 1, 0],
        ['ResultCount=0', 1, PAGE_SIZE, 0, 1],
        ['ResultCount=-5&ResultOffset=-1', 1, PAGE_SIZE, 0, 1],
        ['ResultCount=ten&ResultOffset=20', 21, 40, 1, 1],
      ];
      for (const [asked, from, to, prev, next] of cases) {
        await page.goto(`${server.base}/ui/results.hts?query=marigold&${asked}`);
        const results = await readResults(page);
        checkEqual(results.count, countLine(from, to, total), `the count line for ${asked}`);
        checkEqual(results.start, String(from), `the number of the first hit for ${asked}`);
        checkEqual(results.hits.length, to - from + 1, `hits for ${asked}`);
        checkEqual(results.prev, prev, `links back for ${asked}`);
        checkEqual(results.next, next, `links on for ${asked}`);
      }
      // The last page shown for an offset past the end pages back like any other.
      await page.goto(`${server.base}/ui/results.hts?query=marigold&ResultOffset=99999`);
      await screenshots(page, 'results-past-the-end');
      await followLink(page, 'a[rel="prev"]');
      checkEqual((await readResults(page)).count,
        countLine(lastFrom - PAGE_SIZE, lastFrom - 1, total), 'the page before the last');
    },

    'a hit opens the document with every hit marked': async ({ server, page, folders }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'kestrelmoor');
      const [hit] = (await readResults(page)).hits;
      checkEqual(hit.path, path.join(folders.garden, 'walk.txt'), 'the hit for kestrelmoor');
      await followLink(page, 'ol.hits li.hit a.title');
      check(new URL(page.url()).pathname === '/ui/document.hts', `opened ${page.url()}`);
      checkEqual(await textOf(page, 'main h1'), 'walk.txt', 'the heading of the document');
      checkEqual(await page.title(), 'kestrelmoor - Zoranel Desktop', 'the title of the page');
      checkEqual(await textOf(page, 'dl.facts dd.path'), hit.path, 'the file shown');
      checkEqual(await documentText(page), WALK_TEXT, 'the text of the document as shown');
      const marks = await page.$$eval('pre.text mark',
        (ms) => ms.map((m) => [m.id, m.textContent]));
      checkEqual(JSON.stringify(marks), JSON.stringify([1, 2, 3, 4].map((n) =>
        [`hit${n}`, 'kestrelmoor'])), 'the marks in the text');
      check((await textOf(page, 'main')).includes('4 hits marked'), 'no word of 4 hits');
      checkEqual(await page.locator('form.actions a.button').count(), 0,
        'a PDF view for a text file');
      await checkNoScriptRan(page, 'the document page');
      await screenshots(page, 'document');
    },

    'the arrows and the keys step from hit to hit': async ({ page }) => {
      // Opened from the results: at the top, the first hit out of sight.
      check(!(await inView(page, '#hit3')), 'the third hit is in sight at the start');
      await page.click('p.hits a:text-is("First hit")');
      checkEqual(new URL(page.url()).hash, '#hit1', 'the address after First hit');
      check(await inView(page, '#hit1'), 'the first hit is not in sight');
      for (const n of [2, 3, 4]) {
        await page.click(`mark#hit${n - 1} + a.hitnav`);
        checkEqual(new URL(page.url()).hash, `#hit${n}`, `the address after the arrow to ${n}`);
        check(await inView(page, `#hit${n}`), `hit ${n} is not in sight`);
      }
      await page.click('a.hitnav:has(+ mark#hit4)');
      checkEqual(new URL(page.url()).hash, '#hit3', 'the address after the arrow back');
      check(await inView(page, '#hit3'), 'hit 3 is not in sight after the arrow back');
      // The arrows before the first and after the last hit lead somewhere on the page.
      for (const link of ['a.hitnav:has(+ mark#hit1)', 'mark#hit4 + a.hitnav']) {
        const target = (await page.getAttribute(link, 'href')).slice(1);
        checkEqual(await page.locator(`[id="${target}"]`).count(), 1, `the target of ${link}`);
      }

      // The keys, as a user presses them on the page just opened.
      const opened = new URL(page.url());
      opened.hash = '';
      await page.goto(opened.href);
      const selected = () => page.$$eval('.selected', (els) => els.map((el) => el.id));
      await page.keyboard.press('j');
      checkEqual((await selected()).join(), 'hit1', 'the hit chosen by j');
      checkEqual(await page.inputValue('input[name="query"]'), 'kestrelmoor',
        'the search box after pressing j');
      check(await inView(page, '#hit1'), 'the hit chosen by j is not in sight');
      await page.keyboard.press('j');
      await page.keyboard.press('j');
      checkEqual((await selected()).join(), 'hit3', 'the hit after j three times');
      check(await inView(page, '#hit3'), 'hit 3 is not in sight after j');
      await page.keyboard.press('k');
      checkEqual((await selected()).join(), 'hit2', 'the hit after k');
      for (let i = 0; i < 4; i++) await page.keyboard.press('j');
      checkEqual((await selected()).join(), 'hit4', 'the hit after j past the last');
      // After an arrow, j goes on from the hit the arrow led to.
      await page.click('mark#hit1 + a.hitnav');
      await page.keyboard.press('j');
      checkEqual((await selected()).join(), 'hit3', 'the hit after the arrow to 2, then j');
      // "First hit" while the address names the first hit already (no hashchange comes).
      await page.click('p.hits a:text-is("First hit")');
      await page.keyboard.press('j');
      await page.keyboard.press('j');
      await page.click('p.hits a:text-is("First hit")');
      checkEqual((await selected()).join(), 'hit1', 'the hit after First hit again');
      await page.keyboard.press('j');
      checkEqual((await selected()).join(), 'hit2', 'the hit after First hit again, then j');
      // The arrows past the hits: j after the one before the first, k after the one after the last.
      await page.click('a.hitnav:has(+ mark#hit1)');
      await page.keyboard.press('j');
      checkEqual((await selected()).join(), 'hit1', 'the hit after the arrow before the first, then j');
      await page.click('mark#hit4 + a.hitnav');
      await page.keyboard.press('k');
      checkEqual((await selected()).join(), 'hit4', 'the hit after the arrow after the last, then k');
    },

    'back from a document to the page of results it came from': async (ctx) => {
      const { server, page, marigold } = ctx;
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'marigold');
      // The keys choose a hit on the results page too, and Enter opens it.
      await page.keyboard.press('j');
      await page.keyboard.press('j');
      const chosen = await page.$$eval('ol.hits a.title.selected', (as) => as.map((a) =>
        a.getAttribute('href')));
      checkEqual(chosen.length, 1, 'titles chosen after j j');
      checkEqual(chosen[0], (await readHits(page))[1].href, 'the title chosen by j j');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      checkEqual(new URL(page.url()).searchParams.get('KOL_Rank'), '1', 'the hit Enter opened');
      await page.goBack();
      checkEqual((await readResults(page)).count, countLine(1, PAGE_SIZE, marigold.size),
        'the results after the browser went back');

      await followLink(page, 'a[rel="next"]');
      const second = await readResults(page);
      await followLink(page, 'ol.hits li.hit:nth-child(3) a.title');
      checkEqual(await textOf(page, 'dl.facts dd.path'), second.hits[2].path,
        'the document opened from the second page');
      check((await documentText(page)).includes('marigold'), 'the document lacks its word');
      await followLink(page, 'p.back a');
      const back = await readResults(page);
      checkEqual(back.count, countLine(21, 40, marigold.size), 'the page Back leads to');
      checkEqual(back.hits.map((h) => h.path).join(), second.hits.map((h) => h.path).join(),
        'the hits after Back');
      checkEqual(await page.inputValue('input[name="query"]'), 'marigold', 'the search box');
    },

    'markup and template code in documents show as text': async ({ server, page, folders }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'quargle');
      const results = await readResults(page);
      await checkNoScriptRan(page, 'the results page');
      const byPath = Object.fromEntries(results.hits.map((h) => [path.basename(h.path), h]));
      checkEqual(Object.keys(byPath).sort().join('|'),
        [HOSTILE_FILE_NAME, 'hostile.html', 'markers.txt'].sort().join('|'), 'the hits');
      checkEqual(byPath['hostile.html'].title, HOSTILE_TITLE, 'the title as shown');
      for (const part of ['<script>window.ran=1</script>', '$Version', '#INCLUDE(default.hts)',
        '$URLBase']) {
        check(byPath['hostile.html'].snippet.includes(part),
          `the snippet lacks ${part}: ${byPath['hostile.html'].snippet}`);
      }
      checkEqual(byPath[HOSTILE_FILE_NAME].title, HOSTILE_FILE_NAME, 'the title of the file');
      checkEqual(await page.locator('ol.hits img').count(), 0, 'elements made of the file name');
      await screenshot(page, 'results-hostile');

      await followLink(page, `ol.hits li.hit:has(.path:text-is("${path.join(folders.garden,
        'hostile.html')}")) a.title`);
      checkEqual(await textOf(page, 'main h1'), HOSTILE_TITLE, 'the heading of the document');
      check((await documentText(page)).includes(HOSTILE_TEXT), 'the text of the document');
      await checkNoScriptRan(page, 'the document page');
      await screenshot(page, 'document-hostile');
    },

    'brace markers in a document are its text': async ({ server, page, folders }) => {
      await page.goto(`${server.base}/ui/results.hts?query=brace`);
      const [hit] = (await readResults(page)).hits;
      checkEqual(hit.path, path.join(folders.garden, 'markers.txt'), 'the hit for brace');
      // The document's own markers show as they are written (a word joiner, which does not
      // show, keeps them from being taken for marks).
      const shown = hit.snippet.replaceAll('\u2060', '');
      check(shown.includes('{hl_on}brace{hl_of}'), `the snippet shows ${shown}`);
      checkEqual(hit.marks.join(), 'brace', 'the marks of the snippet');
      await followLink(page, 'ol.hits li.hit a.title');
      checkEqual(await documentText(page), `${HOSTILE_MARKER_TEXT}\n`, 'the document shown');
      checkEqual(await page.$$eval('pre.text mark', (ms) => ms.map((m) => m.textContent).join()),
        'brace', 'the marks of the document');
    },

    'a query with an error says what is wrong': async ({ server, page }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, '(unclosed');
      const alert = page.locator('div.error[role="alert"]');
      await checkVisible(page, 'div.error[role="alert"]', 'the error');
      const said = await alert.textContent();
      // The box's words: the fault and its place in them.
      check(/could not run/.test(said) && /at position 1\./.test(said) &&
        /"\(" is not closed/.test(said), `the error: ${said}`);
      checkEqual(await page.locator('ol.hits, p.empty, p.count').count(), 0,
        'results or a no-hits word next to the error');
      checkEqual(await page.inputValue('input[name="query"]'), '(unclosed', 'the search box');
      await screenshots(page, 'results-error');
      await searchFor(page, '<script> marigold');
      await checkVisible(page, 'div.error[role="alert"]', 'the error for an unknown operator');
      // The user's mistakes are no messages of the server.
      await page.goto(server.base + LIST);
      const messages = (await page.locator('pre.messages').allTextContents()).join('\n');
      check(!/syntax error|VdkSearchNew/.test(messages), `the collections page lists ${messages}`);

      // A date the form cannot use is an error of its own.
      await page.goto(`${server.base}/ui/results.hts?query=marigold&datefrom=31.12.2024`);
      const dateError = page.locator('.error[role="alert"]');
      await checkVisible(page, '.error[role="alert"]', 'the error for a bad date');
      check(/year-month-day/.test(await dateError.textContent()), 'the error does not say how');
      checkEqual(await page.locator('ol.hits').count(), 0, 'results next to the date error');
    },

    'a query without hits says so': async ({ server, page, folders }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'zyxwvutsrq');
      await checkVisible(page, 'p.empty', 'the word that nothing matches');
      const said = await textOf(page, 'p.empty');
      check(said.includes('No documents match') && said.includes('zyxwvutsrq'), `said: ${said}`);
      checkEqual(await page.locator('ol.hits, p.count, .error').count(), 0,
        'results, count or error without hits');
      // Every collection was searched: there is nowhere else to look.
      check(!said.includes('all collections'), `advice to search all collections: ${said}`);
      await screenshot(page, 'results-none');

      // Searched in one collection, the advice is a link to the same search in all of them.
      await page.goto(`${server.base}/ui/results.hts?query=kestrelmoor&DeliverTo=orchard`);
      const limited = await textOf(page, 'p.empty');
      check(limited.includes('No documents match kestrelmoor in the chosen collections'),
        `said for one collection: ${limited}`);
      await screenshots(page, 'results-none-chosen');
      await followLink(page, 'p.empty a:text-is("search all collections")');
      checkEqual(new URL(page.url()).searchParams.get('DeliverTo'), null,
        'the collections chosen by the link');
      checkEqual((await readResults(page)).hits.map((h) => h.path).join(),
        path.join(folders.garden, 'walk.txt'), 'the hits in all collections');

      await page.goto(`${server.base}/ui/results.hts?query=`);
      check((await textOf(page, 'p.empty')).includes('Type the words'),
        'no invitation for an empty query');
      checkEqual(await page.locator('ol.hits, .error').count(), 0, 'results for an empty query');
    },

    'the advanced form narrows and orders the results': async ({ server, page }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'tulipwood');
      const relevance = (await readResults(page)).hits.map((h) => h.title);
      checkEqual([...relevance].sort().join('|'),
        'Apple harvest log|Banana shelf notes|Cherry orchard plan|tulipwood.txt',
        'the documents with tulipwood');
      // The document with the word five times is the best hit.
      checkEqual(relevance[0], 'Cherry orchard plan', 'the first hit by relevance');
      check(!(await page.isVisible('input[name="title"]')), 'the options show unasked');

      await showOptions(page);
      check(await page.isVisible('input[name="title"]'), 'More options shows no title box');
      await page.fill('input[name="title"]', 'harvest');
      await page.click('form.search button[type="submit"]');
      await page.waitForLoadState('load');
      checkEqual((await readResults(page)).hits.map((h) => h.title).join('|'),
        'Apple harvest log', 'the hits with harvest in the title');
      check(await page.isVisible('input[name="title"]'), 'the options closed with a title set');
      checkEqual(await page.inputValue('input[name="title"]'), 'harvest', 'the title box');

      await page.fill('input[name="title"]', '');
      await page.fill('input[name="filetype"]', 'html');
      await page.selectOption('select[name="sort"]', 'title');
      await page.click('form.search button[type="submit"]');
      await page.waitForLoadState('load');
      checkEqual((await readResults(page)).hits.map((h) => h.title).join('|'),
        'Apple harvest log|Banana shelf notes|Cherry orchard plan', 'HTML files by title');
      checkEqual(await page.inputValue('select[name="sort"]'), 'title', 'the sort kept');
      checkEqual(await page.inputValue('input[name="filetype"]'), 'html', 'the file type kept');

      await page.fill('input[name="filetype"]', '');
      await page.selectOption('select[name="sort"]', 'date');
      await page.click('form.search button[type="submit"]');
      await page.waitForLoadState('load');
      checkEqual((await readResults(page)).hits.map((h) => h.title).join('|'),
        'Cherry orchard plan|Banana shelf notes|Apple harvest log|tulipwood.txt',
        'the hits newest first');

      await page.selectOption('select[name="sort"]', 'relevance');
      await page.fill('input[name="datefrom"]', '2021-01-01');
      await page.fill('input[name="dateto"]', '2022-12-31');
      await page.click('form.search button[type="submit"]');
      await page.waitForLoadState('load');
      checkEqual((await readResults(page)).hits.map((h) => h.title).sort().join('|'),
        'Apple harvest log|Banana shelf notes', 'the hits dated 2021 to 2022');
      checkEqual(await page.inputValue('input[name="datefrom"]'), '2021-01-01', 'From kept');
      await screenshots(page, 'results-advanced');
    },

    'choosing one collection restricts the search to it': async (ctx) => {
      const { server, page, folders, marigold } = ctx;
      await page.goto(`${server.base}/ui/results.hts?query=marigold`);
      await showOptions(page);
      const boxes = page.locator('fieldset.sources input[name="DeliverTo"]');
      checkEqual((await boxes.evaluateAll((bs) => bs.map((b) => b.value))).join(),
        'garden,orchard', 'the collections offered');
      checkEqual(await textOf(page, 'fieldset.sources'),
        'Collections garden orchard none chosen: all',
        'the collections as the user reads them');
      await page.check('fieldset.sources input[value="orchard"]');
      await page.click('form.search button[type="submit"]');
      await page.waitForLoadState('load');
      const inOrchard = [...marigold].filter((p) => p.startsWith(folders.orchard + path.sep));
      let results = await readResults(page);
      checkEqual(results.hits.map((h) => h.path).sort().join(), inOrchard.sort().join(),
        'the hits in orchard');
      check(results.hits.every((h) => h.coll === 'orchard'), 'a hit from another collection');
      checkEqual(results.count, countLine(1, inOrchard.length, inOrchard.length), 'the count');
      // The choice stays on the page and with the next search from its form.
      check(await page.isChecked('fieldset.sources input[value="orchard"]'),
        'orchard is not shown as chosen');
      check(!(await page.isChecked('fieldset.sources input[value="garden"]')),
        'garden is shown as chosen');
      // bed is in garden's beds and in one note of orchard.
      await searchFor(page, 'bed');
      results = await readResults(page);
      checkEqual(results.hits.map((h) => h.path).join(), path.join(folders.orchard, 'two.txt'),
        'the hits of a new search from the page of a chosen collection');

      await showOptions(page);
      await page.setChecked('fieldset.sources input[value="orchard"]', false);
      await page.check('fieldset.sources input[value="garden"]');
      await searchFor(page, 'marigold');
      results = await readResults(page);
      checkEqual(results.count, countLine(1, PAGE_SIZE, marigold.size - inOrchard.length),
        'the count in garden');
      check(results.hits.every((h) => h.coll === 'garden'), 'a hit from orchard');
    },

    'a PDF opens in the viewer at its hit': async ({ server, page, folders, failedLoads }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await searchFor(page, 'zanderwick');
      const [hit] = (await readResults(page)).hits;
      const pdf = path.join(folders.garden, 'guide.pdf');
      checkEqual(hit.path, pdf, 'the hit for zanderwick');
      checkEqual(hit.title, 'Field guide to birds', 'the title of the PDF');
      await followLink(page, 'ol.hits li.hit a.title');
      check((await documentText(page)).includes('The zanderwick nests in the reeds'),
        'the text of the PDF is not shown');
      check((await textOf(page, 'main')).includes('1 hit marked.'), 'no word of the one hit');
      const view = page.locator('a.button:text-is("View the PDF at its hits")');
      check(await view.isVisible(), 'no link to view the PDF');
      const href = new URL(await view.getAttribute('href'), server.base);
      checkEqual(href.pathname, '/static/pdfjs/web/viewer.html', 'the viewer');
      const file = new URL(href.searchParams.get('file'), server.base);
      checkEqual(file.pathname, '/document', 'the address the viewer loads the PDF from');
      checkEqual(file.searchParams.get('key'), pdf, 'the file the viewer opens');
      const hash = new URLSearchParams(href.hash.slice(1));
      checkEqual(hash.get('page'), '2', 'the page of the hit');
      checkEqual(hash.get('search'), 'zanderwick', 'the words the viewer looks for');
      await screenshots(page, 'document-pdf');

      await Promise.all([page.waitForNavigation(), view.click()]);
      // The viewer's scripts are large: on a busy machine they take long to arrive.
      await page.waitForFunction(() => window.PDFViewerApplication?.pdfDocument?.numPages === 2,
        null, { timeout: 90000 });
      await page.waitForFunction(() => window.PDFViewerApplication.page === 2, null,
        { timeout: 5000 }).catch(() => {});
      checkEqual(await page.evaluate(() => window.PDFViewerApplication.page), 2,
        'the page the viewer shows');
      await page.waitForSelector('.page[data-page-number="2"] .textLayer .highlight',
        { timeout: 10000 });
      check((await page.textContent('.page[data-page-number="2"] .textLayer'))
        .includes('zanderwick'), 'the text of page 2 in the viewer');
      checkEqual(await textOf(page, '.page[data-page-number="2"] .textLayer .highlight'),
        'zanderwick', 'the word the viewer marks');
      await screenshots(page, 'pdf-viewer');
      // Every image the viewer's style names, shown or not yet (the tools menu, the outline), is
      // served and is an image: the distribution leaves many out, the server adds its own.
      const images = await page.evaluate(async () => {
        const urls = new Set();
        for (const sheet of document.styleSheets) {
          for (const rule of sheet.cssRules) {
            for (const [, url] of rule.cssText.matchAll(/url\("?([^")]+)"?\)/g)) {
              if (!url.startsWith('data:')) urls.add(new URL(url, sheet.href).href);
            }
          }
        }
        const broken = [];
        for (const url of urls) {
          const img = new Image();
          img.src = url;
          try {
            await img.decode();
            if (!img.naturalWidth) broken.push(`${url} (empty)`);
          } catch {
            broken.push(url);
          }
        }
        return { count: urls.size, broken };
      });
      check(images.count >= 30, `only ${images.count} images named by the viewer's style`);
      checkEqual(images.broken.join('; '), '', 'images of the viewer that do not show');
      // The tools menu and the sidebar with their icons.
      await page.click('#sidebarToggle');
      await page.click('#secondaryToolbarToggle');
      await page.waitForSelector('#secondaryToolbar:not(.hidden)', { timeout: 5000 });
      await sleep(500);
      await screenshot(page, 'pdf-viewer-menus');
      await page.click('#secondaryToolbarToggle');
      // Debian ships no texts for any language; the viewer keeps the English ones it holds.
      checkEqual(await textOf(page, '#numPages'), 'of 2', 'the page count of the viewer');
      checkEqual(await page.getAttribute('#next', 'title'), 'Next Page', 'a button\'s title');
      check(!(await textOf(page, '#toolbarContainer')).includes('{{'),
        'texts of the viewer left as placeholders');
      // The viewer's own files (its icons, its texts) are served too, but for the texts of
      // the browser's language, which it does without.
      const viewerFiles = failedLoads.filter((load) => load.includes(VIEWER_FILES) &&
        !/\/static\/pdfjs\/web\/locale\/[\w-]+\/viewer\.properties$/.test(load));
      checkEqual([...new Set(viewerFiles)].join('; '), '', 'files of the viewer not served');
    },

    'the server hands out only PDFs of a collection': async (ctx) => {
      const { server, browser, page, folders } = ctx;
      const get = (key) => page.request.get(key === undefined ? `${server.base}/document`
        : `${server.base}/document?key=${encodeURIComponent(key)}`);
      const pdf = path.join(folders.garden, 'guide.pdf');
      const answer = await get(pdf);
      checkEqual(answer.status(), 200, 'the answer for the PDF of the collection');
      checkEqual(answer.headers()['content-type'], 'application/pdf', 'its type');
      check((await answer.body()).equals(fs.readFileSync(pdf)), 'the bytes of the PDF');
      const refused = {
        'a file of the system': '/etc/passwd',
        'a PDF in no collection': path.join(folders.elsewhere, 'secret.pdf'),
        'a way out of the collection': `${folders.garden}/../elsewhere/secret.pdf`,
        'a text file of the collection': path.join(folders.garden, 'walk.txt'),
        'a relative name': 'garden/guide.pdf',
        'a folder of the collection': folders.garden,
        'no file': undefined,
      };
      for (const [what, key] of Object.entries(refused)) {
        checkEqual((await get(key)).status(), 404, `the answer for ${what}`);
      }
      const stranger = await browser.newContext();
      try {
        const res = await stranger.request.get(
          `${server.base}/document?key=${encodeURIComponent(pdf)}`);
        checkEqual(res.status(), 401, 'the answer without the cookie');
      } finally {
        await stranger.close();
      }
    },

    'Open the original hands the file to the desktop': async ({ server, page, folders }) => {
      fs.rmSync(openedLog, { force: true });
      await page.goto(`${server.base}/ui/results.hts?query=kestrelmoor`);
      await followLink(page, 'ol.hits li.hit a.title');
      // A link (GET) never opens anything.
      const url = new URL(page.url());
      url.searchParams.set('action', 'open');
      await page.goto(url.href);
      await sleep(500);
      check(!fs.existsSync(openedLog), 'a GET opened the document');
      checkEqual(await page.locator('p.notice, p.error').count(), 0, 'a word on opening');

      await Promise.all([page.waitForNavigation(),
        page.click('button:text-is("Open the original")')]);
      check((await textOf(page, 'p.notice[role="status"]')).includes('handed to'),
        'no word that the document was opened');
      const until = Date.now() + 5000;
      while (!fs.existsSync(openedLog) && Date.now() < until) await sleep(100);
      checkEqual(fs.existsSync(openedLog) && fs.readFileSync(openedLog, 'utf8'),
        `${path.join(folders.garden, 'walk.txt')}\n`, 'what the desktop was asked to open');
      checkEqual(await documentText(page), WALK_TEXT, 'the document after opening it');
    },

    'what the page decides cannot be set from its address': async ({ server, page }) => {
      await page.goto(`${server.base}/ui/results.hts?query=kestrelmoor`);
      const hit = new URL(await page.getAttribute('ol.hits a.title', 'href'), server.base);
      const hitCount = await page.evaluate(() => document.querySelectorAll('ol.hits li').length);
      const forged = {
        AdvancedOpen: 'open ontoggle=window.ran=1',
        SearchFailed: '1',
        ErrorText: 'forged failure',
        QueryError: 'forged error',
      };
      const results = new URL('/ui/results.hts?query=kestrelmoor', server.base);
      for (const [name, value] of Object.entries(forged)) results.searchParams.set(name, value);
      await page.goto(results.href);
      await sleep(200);
      checkEqual(await page.evaluate(() => window.ran), undefined, 'window.ran on the results');
      check(!(await page.locator('details.advanced').evaluate((d) => d.open)),
        'the address opened More options');
      checkEqual(await page.locator('.error').count(), 0, 'errors the address made up');
      checkEqual(await page.locator('ol.hits li').count(), hitCount, 'the hits');

      for (const [name, value] of Object.entries({
        PdfViewURL: 'javascript:window.ran=1', Opened: '0', HighlightCount: '99',
      })) hit.searchParams.set(name, value);
      await page.goto(hit.href);
      checkEqual(await page.locator('form.actions a').count(), 0, 'links the address made up');
      checkEqual(await page.locator('p.notice, p.error').count(), 0, 'words on opening');
      check((await textOf(page, 'main')).includes('4 hits marked.'), 'the count of hits');
      checkEqual(await page.evaluate(() => window.ran), undefined, 'window.ran on the document');
    },

    'no page failed to load or raised an error': async ({ failedLoads, pageErrors }) => {
      // The viewer's files are the PDF case's to tell.
      checkEqual(failedLoads.filter((load) => !load.includes(VIEWER_FILES)).join('; '), '',
        'resources that failed to load');
      checkEqual(pageErrors.join('; '), '', 'errors in the pages');
    },
  },
);
